/*
 * Holds the fixed SCSI answer images and the functions that copy one into a caller's buffer. A
 * start-up initializer writes the two designator headers into both device identification pages.
 * Each insert function then checks the buffer length against its page, copies the page and patches
 * the per-unit values: the CD peripheral type, the LUN byte, sectors per track and sector size, or
 * cylinders and heads. Mode-page copies take their size from the array type, so the returned count
 * is the size of the page copied.
 */
#include "OrvaneDiskAPI/iscsi/SCSITemplates.h"

#include <cstring>
#include <initializer_list>

// Standard INQUIRY data: direct-access device, version 3, additional length
// 59, vendor, product and revision as blank-padded ASCII.
unsigned char cdb_inquiry_rsp[36] = {0x00, 0x00, 0x03, 0x00, 0x3B, 0x00, 0x00, 0x60, 'B', 'e', 'l', 'v',
                                     'a',  'n',  't',  'o',  'O',  'r',  'v',  'a',  'n', 'e', 'D', 'i',
                                     's',  'k',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  '0', ' ', ' ', ' '};
// The same image as cdb_inquiry_rsp except for the product identification, chosen by
// insert_inquiry_rsp_data when `personal` is set.
unsigned char cdb_inquiry_rsp_personal[36] = {0x00, 0x00, 0x03, 0x00, 0x3B, 0x00, 0x00, 0x60, 'B', 'e', 'l', 'v',
                                              'a',  'n',  't',  'o',  'P',  'e',  'r',  's',  'o', 'n', 'a', 'l',
                                              'D',  'i',  's',  'k',  ' ',  ' ',  ' ',  ' ',  '0', ' ', ' ', ' '};
// Supported pages 00h, 80h, 83h.
unsigned char cdb_inquiry_rsp_product_page[7] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
// Unit serial number "1234".
unsigned char cdb_inquiry_rsp_sn_page[8] = {0x00, 0x80, 0x00, 0x04, '1', '2', '3', '4'};
// Device identification: a vendor-specific ASCII designator and a 16-byte
// NAA designator whose last byte is the LUN. Bytes 4-7 and 32-35 are the
// two designator headers, copied in at start-up.
unsigned char cdb_inquiry_rsp_deviceid_page[52] = {
    0x00, 0x83, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 'B',  'e',  'l',  'v',  'a',  'n',  't',  'o',  ' ',  'O',
    'r',  'v',  'a',  'n',  'e',  'D',  'i',  's',  'k',  ' ',  ' ',  ' ',  ' ',  ' ',  0x00, 0x00, 0x00, 0x00,
    0x2B, 0x96, 0x51, 0xCE, 0x41, 0x87, 0x48, 0x2C, 0x91, 0xA0, 0x48, 0xD8, 0x8B, 0x0A, 0x90, 0x41};
// The personal counterpart of the page above, with the same NAA bytes; its last byte is also
// overwritten with the LUN.
unsigned char cdb_inquiry_rsp_deviceid_page_personal[52] = {
    0x00, 0x83, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 'B',  'e',  'l',  'v',  'a',  'n',  't',  'o',  ' ',  'P',
    'e',  'r',  's',  'o',  'n',  'a',  'l',  'D',  'i',  's',  'k',  ' ',  ' ',  ' ',  0x00, 0x00, 0x00, 0x00,
    0x2B, 0x96, 0x51, 0xCE, 0x41, 0x87, 0x48, 0x2C, 0x91, 0xA0, 0x48, 0xD8, 0x8B, 0x0A, 0x90, 0x41};
// Code set 2 (ASCII), vendor specific, length 24; code set 1 (binary), NAA, length 16.
const unsigned char id_descriptor_company[4] = {0x02, 0x00, 0x00, 0x18};
const unsigned char id_descriptor_guid[4] = {0x01, 0x03, 0x00, 0x10};

unsigned char cdb_modesense_rsp_disconnect_reconnect_mode_page[16] = {0x02, 0x0E, 0x80, 0x80, 0x00, 0x0A, 0x00, 0x00,
                                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Bytes 10-11 and 12-13 are overwritten on each copy by insert_formatdevice_modepage.
unsigned char cdb_modesense_rsp_format_device_mode_page[24] = {0x03, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                               0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00,
                                                               0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00};
// Medium rotation rate 15000 in bytes 20-21.
unsigned char cdb_modesense_rsp_rigid_disk_geometry_mode_page[24] = {0x04, 0x16, 0x00, 0x00, 0x0C, 0x40, 0x00, 0x00,
                                                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                     0x00, 0x00, 0x00, 0x00, 0x3A, 0x98, 0x00, 0x00};
// Write cache enabled, prefetch limits FFFFh, FSW, 20 cache segments.
unsigned char cdb_modesense_rsp_caching_mode_page[20] = {0x08, 0x12, 0x14, 0x00, 0xFF, 0xFF, 0x00,
                                                         0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x14,
                                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
unsigned char cdb_modesense_rsp_control_mode_page[12] = {0x0A, 0x0A, 0x02, 0x00, 0x00, 0x00,
                                                         0x00, 0x00, 0x00, 0x00, 0x02, 0x4B};
unsigned char cdb_modesense_rsp_informational_exceptions_control_mode_page[12] = {0x1C, 0x0A, 0x08, 0x00,
                                                                                  0x00, 0x00, 0x00, 0x00,
                                                                                  0x00, 0x00, 0x00, 0x00};
// One data track starting at address 0.
unsigned char cdb_read_toc_response[12] = {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace
{
// Byte offsets into the copied pages: the two designator headers and the LUN byte of a device
// identification page, the two 16-bit fields of the format device page, and the 3-byte cylinder
// count and the heads byte of the geometry page.
constexpr int kDesignator1 = 4;
constexpr int kDesignator2 = 32;
constexpr int kLunByte = 51;
constexpr int kSectorsPerTrackAt = 10;
constexpr int kSectorSizeAt = 12;
constexpr int kCylindersAt = 2;
constexpr int kHeadsAt = 5;

// The designator headers go into both device identification pages before
// any command can be served.
const bool g_DesignatorsIn = [] {
    // Both pages are patched in place, so every later copy carries the headers without writing
    // them again.
    for (unsigned char* page : {cdb_inquiry_rsp_deviceid_page, cdb_inquiry_rsp_deviceid_page_personal})
    {
        std::memcpy(page + kDesignator1, id_descriptor_company, 4);
        std::memcpy(page + kDesignator2, id_descriptor_guid, 4);
    }
    // A value is returned only so that the lambda can initialise a namespace-scope constant.
    return true;
}();

// All or nothing: a buffer shorter than the page gets no bytes, and the result is 0 either way.
int CopyPage(unsigned char* buf, int len, const unsigned char* page, int size, bool cdrom)
{
    if (len < size)
        return 0;
    std::memcpy(buf, page, size);
    // Byte 0 of the copy, not of the template, takes the CD type, so disk and CD units share one
    // image.
    if (cdrom)
        buf[0] = kDeviceTypeCDROM;
    return 0;
}

// N comes from the array reference, so the size copied and returned cannot drift from the page's
// definition.
template <size_t N>
int CopyModePage(unsigned char* buf, unsigned long len, const unsigned char (&page)[N])
{
    if (len < N)
        return 0;
    std::memcpy(buf, page, N);
    return int(N);
}

void StoreBE16(unsigned char* p, unsigned short v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
}  // namespace

int insert_inquiry_rsp_data(unsigned char* buf, int len, bool cdrom, bool personal)
{
    // Unlike the VPD pages, standard INQUIRY data is cut to fit: a 20-byte buffer gets the first
    // 20 bytes, and any length above 36 gets 36.
    if (len <= 0)
        return 0;
    const int n = len < 36 ? len : 36;
    std::memcpy(buf, personal ? cdb_inquiry_rsp_personal : cdb_inquiry_rsp, n);
    if (cdrom)
        buf[0] = kDeviceTypeCDROM;
    return 0;
}

int insert_product_page(unsigned char* buf, int len, bool cdrom)
{
    return CopyPage(buf, len, cdb_inquiry_rsp_product_page, sizeof(cdb_inquiry_rsp_product_page), cdrom);
}

int insert_sn_page(unsigned char* buf, int len, bool cdrom)
{
    return CopyPage(buf, len, cdb_inquiry_rsp_sn_page, sizeof(cdb_inquiry_rsp_sn_page), cdrom);
}

int insert_deviceid_page(unsigned char* buf, int len, bool cdrom, int lun, bool personal)
{
    (void)g_DesignatorsIn;
    // Checked before CopyPage so that the LUN byte is never written into a buffer the page did not
    // go into.
    if (len < 52)
        return 0;
    CopyPage(buf, len, personal ? cdb_inquiry_rsp_deviceid_page_personal : cdb_inquiry_rsp_deviceid_page, 52, cdrom);
    // Only the low 8 bits fit: LUN 258 is written as 0x02.
    buf[kLunByte] = static_cast<unsigned char>(lun & 0xFF);
    return 0;
}

int insert_readtoc_response(unsigned char* buf, int len)
{
    // `false` keeps byte 0 of the TOC, which is not a peripheral type.
    return CopyPage(buf, len, cdb_read_toc_response, sizeof(cdb_read_toc_response), false);
}

int insert_connect_modepage(unsigned char* buf, unsigned long len)
{
    return CopyModePage(buf, len, cdb_modesense_rsp_disconnect_reconnect_mode_page);
}

int insert_formatdevice_modepage(unsigned char* buf, unsigned long len, unsigned short sectorsPerTrack,
                                 unsigned short sectorSize)
{
    const int n = CopyModePage(buf, len, cdb_modesense_rsp_format_device_mode_page);
    // A result of 0 means nothing was copied, so nothing is patched.
    if (n)
    {
        // Big-endian: a 512-byte sector becomes 0x02 0x00 at bytes 12-13.
        StoreBE16(buf + kSectorsPerTrackAt, sectorsPerTrack);
        StoreBE16(buf + kSectorSizeAt, sectorSize);
    }
    return n;
}

int insert_disk_geometry_modepage(unsigned char* buf, unsigned long len, unsigned cylinders, unsigned char heads)
{
    const int n = CopyModePage(buf, len, cdb_modesense_rsp_rigid_disk_geometry_mode_page);
    if (n)
    {
        // Cylinders above 0xFFFFFF lose their top byte; 1000 cylinders become 0x00 0x03 0xE8 at
        // bytes 2-4.
        DWORDto3BYTE(buf + kCylindersAt, 3, cylinders);
        buf[kHeadsAt] = heads;
    }
    return n;
}

int insert_caching_modepage(unsigned char* buf, unsigned long len)
{
    return CopyModePage(buf, len, cdb_modesense_rsp_caching_mode_page);
}

int insert_control_modepage(unsigned char* buf, unsigned long len)
{
    return CopyModePage(buf, len, cdb_modesense_rsp_control_mode_page);
}

int insert_exceptions_control_modepage(unsigned char* buf, unsigned long len)
{
    return CopyModePage(buf, len, cdb_modesense_rsp_informational_exceptions_control_mode_page);
}

void DWORDto3BYTE(unsigned char* p, int len, unsigned value)
{
    // Most significant byte first: byte i takes bits 8*(len-1-i) upward, so 0x012345 with len 3
    // becomes 01 23 45.
    for (int i = 0; i < len; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * (len - 1 - i)));
}
