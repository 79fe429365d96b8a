// How this machine booted and where its server is: the boot parameters come
// from the iSCSI boot firmware table when the kernel shows one, else from the
// boot script "ip.ipxe" on the local boot volume. Built into the client
// service and the desktop program alike; the folders come from ClientSystem().
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

class CAdapterInfo;
struct ISCSI_PARAMETER_;

// Boot-source codes and boot modes this reader gives.
inline constexpr uint8_t kBootSourceIbft = 1;
inline constexpr uint8_t kBootSourceScript = 2;
inline constexpr int32_t kBootModeIbft = 0;
inline constexpr int32_t kBootModeScriptChap = 2;
inline constexpr int32_t kBootModeScript = 3;

// The firmware table, else the boot script. The flag has no effect.
bool ReadiSCSIParameter(ISCSI_PARAMETER_& record, bool flag = false);
// False only when the firmware table's folder does not exist.
bool ReadIbftSysfs(ISCSI_PARAMETER_& record);
// One attribute file: trailing NUL bytes and line feeds dropped; false (and
// logged) when unreadable or empty. The number form reads leading decimal
// digits and leaves the number unchanged when the text read failed.
bool ReadSysfsFile(const boost::filesystem::path& path, std::string& text);
bool ReadSysfsFile(const boost::filesystem::path& path, int64_t& number);
bool ReadLocalIpxeFile(ISCSI_PARAMETER_& record);
// Two log entries; the CHAP secret appears only as its length.
void PrintiSCSIParameter(const ISCSI_PARAMETER_& record);
// Changes nothing; true.
bool SetiSCSIParameter(const ISCSI_PARAMETER_& record, bool flag);

// The LUN of the firmware table's "lun" attribute: the kernel writes the
// eight LUN bytes each as "%x", so 8 digits are one digit a byte and 16 are
// two. LUN = ((b0 & 0x3F) << 8) | b1 when bytes 2..7 are zero; a text of one
// "0" is LUN 0. Any other length or shape gives -1.
int32_t ParseIbftLun(const std::string& text);

// The dotted address of the server to log in to; empty when none. With an
// adapter list, a target text that is no address is replaced by the DHCP
// server the DHCP client reports.
std::wstring GetServerTargetIP(ISCSI_PARAMETER_& record, CAdapterInfo* adapters);

// True when the name, taken relative to the folder (an absolute name as it
// stands), is an existing regular file.
bool IsMode_(const boost::filesystem::path& name, const boost::filesystem::path& folder);
