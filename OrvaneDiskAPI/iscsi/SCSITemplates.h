// The fixed answers of the logical units: standard INQUIRY data, the three
// VPD pages, six mode pages and a one-track TOC, each the exact image of
// its SCSI structure, and the insert functions that copy one into an
// answer buffer when it fits and patch in the per-unit values.
//
// The INQUIRY and TOC functions return 0 (the caller sends its buffer);
// the mode-page functions return the bytes written, 0 when the page did
// not fit, so the caller can add them up and move on.
#pragma once

#include <cstdint>

extern unsigned char cdb_inquiry_rsp[36];
extern unsigned char cdb_inquiry_rsp_personal[36];
extern unsigned char cdb_inquiry_rsp_product_page[7];
extern unsigned char cdb_inquiry_rsp_sn_page[8];
extern unsigned char cdb_inquiry_rsp_deviceid_page[52];
extern unsigned char cdb_inquiry_rsp_deviceid_page_personal[52];
extern const unsigned char id_descriptor_company[4];
extern const unsigned char id_descriptor_guid[4];
extern unsigned char cdb_modesense_rsp_disconnect_reconnect_mode_page[16];
extern unsigned char cdb_modesense_rsp_format_device_mode_page[24];
extern unsigned char cdb_modesense_rsp_rigid_disk_geometry_mode_page[24];
extern unsigned char cdb_modesense_rsp_caching_mode_page[20];
extern unsigned char cdb_modesense_rsp_control_mode_page[12];
extern unsigned char cdb_modesense_rsp_informational_exceptions_control_mode_page[12];
extern unsigned char cdb_read_toc_response[12];

// Peripheral device type of a CD/DVD unit, in byte 0 of INQUIRY data.
constexpr unsigned char kDeviceTypeCDROM = 0x05;

int insert_inquiry_rsp_data(unsigned char* buf, int len, bool cdrom, bool personal);
int insert_product_page(unsigned char* buf, int len, bool cdrom);
int insert_sn_page(unsigned char* buf, int len, bool cdrom);
int insert_deviceid_page(unsigned char* buf, int len, bool cdrom, int lun, bool personal);
int insert_readtoc_response(unsigned char* buf, int len);
int insert_connect_modepage(unsigned char* buf, unsigned long len);
int insert_formatdevice_modepage(unsigned char* buf, unsigned long len, unsigned short sectorsPerTrack,
                                 unsigned short sectorSize);
int insert_disk_geometry_modepage(unsigned char* buf, unsigned long len, unsigned cylinders, unsigned char heads);
int insert_caching_modepage(unsigned char* buf, unsigned long len);
int insert_control_modepage(unsigned char* buf, unsigned long len);
int insert_exceptions_control_modepage(unsigned char* buf, unsigned long len);
// p[0..2] = bits 16-23, 8-15, 0-7 of `value` (len is 3).
void DWORDto3BYTE(unsigned char* p, int len, unsigned value);
