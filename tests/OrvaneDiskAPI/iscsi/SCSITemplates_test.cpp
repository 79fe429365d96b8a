// The fixed answers byte for byte, the insert functions' room rules and
// patched values, and the operation-name table.
#include "OrvaneDiskAPI/iscsi/SCSITemplates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/iscsi/SCSIDef.h"

namespace
{
// Copies n bytes of a template into a vector, so that gtest compares whole runs and prints every
// differing byte.
std::vector<uint8_t> Bytes(const unsigned char* p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}
// Takes the string's characters without the terminating zero, so space-padded ASCII fields compare
// at their exact width.
std::vector<uint8_t> Text(const char* ascii)
{
    return std::vector<uint8_t>(ascii, ascii + std::char_traits<char>::length(ascii));
}

TEST(SCSITemplates, TemplatesHoldTheirBytes)
{
    // The eight header bytes of the standard INQUIRY answer. The 28 ASCII bytes appended below
    // bring it to the 36 bytes compared.
    std::vector<uint8_t> inquiry = {0x00, 0x00, 0x03, 0x00, 0x3B, 0x00, 0x00, 0x60};
    for (uint8_t c : Text("BelvantoOrvaneDisk      0   "))
        inquiry.push_back(c);
    EXPECT_EQ(Bytes(cdb_inquiry_rsp, 36), inquiry);
    const std::vector<uint8_t> personal = Text("BelvantoPersonalDisk    0   ");
    // The personal template is checked only from offset 8, its text fields, and not its header.
    EXPECT_EQ(Bytes(cdb_inquiry_rsp_personal + 8, 28), personal);

    // 52 bytes is a 4-byte page header plus the 0x30 (48) bytes of descriptors: a 4-byte header
    // with 24 text bytes, then a 4-byte header with 16 binary bytes.
    uint8_t page[52] = {};
    insert_deviceid_page(page, 52, false, 0, false);
    std::vector<uint8_t> id = {0x00, 0x83, 0x00, 0x30, 0x02, 0x00, 0x00, 0x18};
    for (uint8_t c : Text("Belvanto OrvaneDisk     "))
        id.push_back(c);
    for (uint8_t c : {0x01, 0x03, 0x00, 0x10, 0x2B, 0x96, 0x51, 0xCE, 0x41, 0x87, 0x48, 0x2C, 0x91, 0xA0, 0x48, 0xD8,
                      0x8B, 0x0A, 0x90, 0x00})
        id.push_back(c);
    EXPECT_EQ(Bytes(page, 52), id);
    // Unit 3 with the personal flag patches the text descriptor and the last byte, page[51]. The
    // other bytes stay as first written.
    insert_deviceid_page(page, 52, false, 3, true);
    EXPECT_EQ(Bytes(page + 8, 24), Text("Belvanto PersonalDisk   "));
    EXPECT_EQ(page[51], 3);

    const struct
    {
        const unsigned char* page;
        std::vector<uint8_t> bytes;
    } pages[] = {
        {cdb_inquiry_rsp_product_page, {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
        {cdb_inquiry_rsp_sn_page, {0x00, 0x80, 0x00, 0x04, '1', '2', '3', '4'}},
        {cdb_modesense_rsp_disconnect_reconnect_mode_page,
         {0x02, 0x0E, 0x80, 0x80, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {cdb_modesense_rsp_caching_mode_page,
         {0x08, 0x12, 0x14, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x14, 0, 0, 0, 0, 0, 0}},
        {cdb_modesense_rsp_control_mode_page, {0x0A, 0x0A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x4B}},
        {cdb_modesense_rsp_informational_exceptions_control_mode_page, {0x1C, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {cdb_read_toc_response, {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0, 0, 0, 0, 0}},
        {cdb_modesense_rsp_rigid_disk_geometry_mode_page,
         {0x04, 0x16, 0, 0, 0x0C, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x98, 0, 0}},
    };
    // Streaming the first byte names the failing page in the message.
    for (const auto& p : pages)
        EXPECT_EQ(Bytes(p.page, p.bytes.size()), p.bytes) << int(p.bytes[0]);
}

TEST(SCSITemplates, InsertsCopyWhatFitsAndPatchTheUnit)
{
    // Standard data is cut to the room; VPD pages and mode pages go whole or not at all.
    uint8_t buf[64];
    // The 0xEE fill marks untouched bytes. buf[20] keeping it shows the 36-byte answer was cut to
    // the 20 bytes of room.
    std::memset(buf, 0xEE, sizeof(buf));
    insert_inquiry_rsp_data(buf, 20, false, false);
    EXPECT_EQ(Bytes(buf, 20), Bytes(cdb_inquiry_rsp, 20));
    EXPECT_EQ(buf[20], 0xEE);
    std::memset(buf, 0xEE, sizeof(buf));
    // Each call gets one byte less than its page needs (52, 7, 8 and 12 bytes), so none of them
    // writes anything.
    insert_deviceid_page(buf, 51, false, 1, false);
    insert_product_page(buf, 6, false);
    insert_sn_page(buf, 7, false);
    insert_readtoc_response(buf, 11);
    EXPECT_EQ(buf[0], 0xEE);

    std::memset(buf, 0xEE, sizeof(buf));
    // The result 24 is the page length 0x16 plus its 2-byte header. Bytes 10..11 hold 63 as 0x003F
    // and bytes 12..13 hold 512 as 0x0200. Nothing is written past byte 24, despite the 40 bytes
    // of room.
    EXPECT_EQ(insert_formatdevice_modepage(buf, 40, 63, 512), 24);
    EXPECT_EQ(Bytes(buf + 10, 4), (std::vector<uint8_t>{0x00, 0x3F, 0x02, 0x00}));
    EXPECT_EQ(Bytes(buf + 24, 16), std::vector<uint8_t>(16, 0xEE));
    // With one byte too few, the function returns 0 and writes nothing.
    EXPECT_EQ(insert_formatdevice_modepage(buf + 40, 23, 63, 2048), 0);
    EXPECT_EQ(buf[40], 0xEE);
    // Bytes 12..13 now hold 2048 as 0x0800.
    EXPECT_EQ(insert_formatdevice_modepage(buf, 24, 63, 2048), 24);
    EXPECT_EQ(Bytes(buf + 12, 2), (std::vector<uint8_t>{0x08, 0x00}));

    // A 20 GiB disk of 512-byte blocks: 2610 cylinders of 255 heads.
    EXPECT_EQ(insert_disk_geometry_modepage(buf, 24, unsigned((20ull << 30) / (512 * 16065)), 255), 24);
    // 21474836480 / (512 × 16065) = 2610.8 truncates to 2610 = 0x000A32 in bytes 2..4, and 255
    // heads go in byte 5 as 0xFF.
    EXPECT_EQ(Bytes(buf + 2, 4), (std::vector<uint8_t>{0x00, 0x0A, 0x32, 0xFF}));
    // The connect page needs 16 bytes and the control page 12, so 15 and 11 yield 0. The caching
    // page (20) and the exceptions page (12) fit exactly.
    EXPECT_EQ(insert_connect_modepage(buf, 15), 0);
    EXPECT_EQ(insert_caching_modepage(buf, 20), 20);
    EXPECT_EQ(insert_control_modepage(buf, 11), 0);
    EXPECT_EQ(insert_exceptions_control_modepage(buf, 12), 12);

    // A CD-ROM: device type 5 in byte 0 of every page, the page code kept.
    for (auto insert : {+[](uint8_t* b) { insert_product_page(b, 64, true); },
                        +[](uint8_t* b) { insert_sn_page(b, 64, true); },
                        +[](uint8_t* b) { insert_deviceid_page(b, 64, true, 0, false); },
                        +[](uint8_t* b) { insert_inquiry_rsp_data(b, 64, true, true); }})
    {
        // Zeroing before each call means a 0x05 in byte 0 can only come from the insert.
        std::memset(buf, 0, sizeof(buf));
        insert(buf);
        EXPECT_EQ(buf[0], 0x05);
    }
    // buf now holds the last insert, the standard answer, whose byte 1 is 0x00. The SN page, which
    // fits in 8 bytes, then puts its page code 0x80 in byte 1.
    EXPECT_EQ(buf[1], 0x00);
    insert_sn_page(buf, 8, true);
    EXPECT_EQ(buf[1], 0x80);
}

TEST(SCSITemplates, OperationNamesCoverEveryCodeInOrder)
{
    // The table is indexed by operation code: row i must carry code i and a name.
    for (uint32_t code = 0; code < scsi::kNamedOperations; ++code)
    {
        ASSERT_EQ(g_SCSIOperations[code].code, code);
        ASSERT_NE(g_SCSIOperations[code].name, nullptr);
    }
    const struct
    {
        uint8_t code;
        const wchar_t* name;
    } cases[] = {
        {0x00, L"TEST UNIT READY"},
        {0x02, L"RESERVED 02h"},
        {0x03, L"REQUEST SENSE"},
        {0x1B, L"START STOP UNIT, LOAD UNLOAD, SCAN, STOP PRINT, OPEN/CLOSE IMPORT/EXPORT ELEMENT"},
        {0x51, L"XPWRITE(10),  READ DISC INFORMATION"},
        {0x7D, L"RESERVED 7Dh"},
        {0x96, L"RESERVED 96h"},
        {0x9E, L"SERVICE ACTION IN(16)"},
        {0xBF, L"VOLUME SET(OUT), SEND DVD STRUCTURE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(g_SCSIOperations[c.code].name), c.name);
    // rfind at position 0 tests only for the "RESERVED " prefix, counting the rows with no
    // assigned operation.
    int reserved = 0;
    for (const auto& row : g_SCSIOperations)
        reserved += std::wstring(row.name).rfind(L"RESERVED ", 0) == 0 ? 1 : 0;
    // 49 reserved rows in all.
    EXPECT_EQ(reserved, 3 + 3 + 4 + 2 + 3 + 30 + 4);
}

TEST(SCSITemplates, SenseSegmentIsFixedFormat)
{
    // A big-endian length of 0x0012 (18) precedes 18 bytes of fixed-format sense: 0xF0 response
    // byte, 0x0E sense key, 0x0A additional length, 0x1D additional sense code.
    uint8_t out[scsi::kSenseSegment];
    scsi::FillSense(out, scsi::kMiscompare);
    const std::vector<uint8_t> expected = {0x00, 0x12, 0xF0, 0, 0x0E, 0, 0, 0, 0, 0x0A,
                                           0,    0,    0,    0, 0x1D, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, sizeof(out)), expected);
}
}  // namespace
