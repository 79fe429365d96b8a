#include "OrvaneDiskAPI/netboot/BootFiles.h"

#include <string_view>

#include "OrvaneDiskAPI/netboot/dhcp.h"

// Bytes assembled into the library by BootData.cmake.
extern "C"
{
#define ORVANE_BOOT_BLOB(name)                       \
    extern const uint8_t orvane_boot_##name[];       \
    extern const uint64_t orvane_boot_##name##_size;
ORVANE_BOOT_BLOB(undionly_kkpxe)
ORVANE_BOOT_BLOB(undionly_kpxe)
ORVANE_BOOT_BLOB(ipxe_pxe)
ORVANE_BOOT_BLOB(ipxe_efi)
ORVANE_BOOT_BLOB(snponly_efi)
ORVANE_BOOT_BLOB(logo_png)
#undef ORVANE_BOOT_BLOB
}

namespace
{
// The built-in scripts, served byte for byte: iPXE evaluates their
// variables on the client. Lines end with CR LF, the last one with nothing.
// The colour and logo lines may fail: iPXE builds without those commands
// (Debian's) would end the script there, before any boot.
//
// iPXE hooks the reply's root path as drive 0x80 before it runs a script:
// a sanboot of the root path would fail with the address in use (and
// iPXE boot the drive it hooked without the login), and drive 0x80 would
// be that drive, not the local disk. sanunhook keeps a drive while
// keep-san is set (as the reply sets it): cleared for the unhook only.
#define ORVANE_UNHOOK "set keep-san 0\r\nsanunhook ||\r\nclear keep-san\r\n"

#define ORVANE_LOGIN_SCRIPT(bootLine)                                          \
    "#!ipxe\r\n"                                                                \
    "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy\r\n"     \
    ":label_is_legacy\r\n"                                                      \
    "cpair --foreground 7 1 ||\r\n"                                             \
    "cpair --foreground 7 4 ||\r\n"                                             \
    "console --picture tftp://${next-server}/logo.png --keep ||\r\n"            \
    ":label_is_efi\r\n"                                                         \
    ":cancelled\r\n"                                                            \
    "login && isset ${username} && isset ${password} || goto cancelled\r\n"     \
    bootLine "\r\n"                                                             \
    "exit 0"

constexpr std::string_view kLoginIpxe = ORVANE_LOGIN_SCRIPT(ORVANE_UNHOOK "sanboot ${root-path}");
constexpr std::string_view kLoginmIpxe = ORVANE_LOGIN_SCRIPT("chain tftp://${next-server}/${username}.user");
#undef ORVANE_LOGIN_SCRIPT

constexpr std::string_view kLocalIpxe =
    "#!ipxe\r\n"
    "#sanboot --no-describe --drive 0x80\r\n"
    "exit 0";

#define ORVANE_SELECT_SCRIPT(label0Line, label1Line)                                    \
    "#!ipxe\r\n"                                                                         \
    "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy\r\n"              \
    ":label_is_legacy\r\n"                                                               \
    "cpair --foreground 7 1 ||\r\n"                                                      \
    "cpair --foreground 7 2 ||\r\n"                                                      \
    "cpair --foreground 0 3 ||\r\n"                                                      \
    "console --picture tftp://${next-server}/logo.png --keep ||\r\n"                     \
    ":label_is_efi\r\n"                                                                  \
    "menu Please choose an option to boot\r\n"                                           \
    "item label0 Diskless boot\r\n"                                                      \
    "item label1 Login and diskless boot\r\n"                                            \
    "item label2 Boot from local drive\r\n"                                              \
    "choose --default label0 --timeout 10000 target && goto ${target} || goto label0\r\n" \
    ":label0\r\n" label0Line "\r\n"                                                      \
    "goto label_exit\r\n"                                                                \
    ":label1\r\n" label1Line "\r\n"                                                      \
    "goto label_exit\r\n"                                                                \
    ":label2\r\n"                                                                        \
    ORVANE_UNHOOK                                                                        \
    "sanboot --no-describe --drive 0x80\r\n"                                             \
    "goto label_exit\r\n"                                                                \
    ":label_exit\r\n"                                                                    \
    "exit 0"

constexpr std::string_view kSelectIpxe =
    ORVANE_SELECT_SCRIPT(ORVANE_UNHOOK "sanboot ${root-path}", "chain tftp://${next-server}/login.ipxe");
constexpr std::string_view kSelectmIpxe =
    ORVANE_SELECT_SCRIPT("chain tftp://${next-server}/menu.ipxe", "chain tftp://${next-server}/loginm.ipxe");
#undef ORVANE_SELECT_SCRIPT
#undef ORVANE_UNHOOK

static_assert(kLoginIpxe.size() == 375 && kLoginmIpxe.size() == 353 && kLocalIpxe.size() == 51 &&
                  kSelectIpxe.size() == 754 && kSelectmIpxe.size() == 726,
              "the built-in scripts keep their exact bytes");

static_assert(kDHCPBootFileCount == int(bootfiles::kCount), "one table for DHCP and TFTP");

bootfiles::BuiltinData_ Script(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

namespace bootfiles
{
const char* TableName(size_t slot)
{
    return slot < kCount ? g_DHCPBootFileNames[slot] : nullptr;
}

const char* ServedName(size_t slot)
{
    return slot == kMenuSlot ? "logo.png" : TableName(slot);
}

BuiltinData_ Builtin(size_t slot)
{
    // The variants ("v") and the second UEFI name are served from the same
    // builds: Debian ships one build of each kind.
    switch (slot)
    {
    case 0:
    case 11:
        return {orvane_boot_undionly_kkpxe, size_t(orvane_boot_undionly_kkpxe_size)};
    case 10:
    case 13:
        return {orvane_boot_undionly_kpxe, size_t(orvane_boot_undionly_kpxe_size)};
    case 1:
    case 12:
        return {orvane_boot_ipxe_pxe, size_t(orvane_boot_ipxe_pxe_size)};
    case 9:
    case 14:
    case 16:
        return {orvane_boot_ipxe_efi, size_t(orvane_boot_ipxe_efi_size)};
    case 15:
        return {orvane_boot_snponly_efi, size_t(orvane_boot_snponly_efi_size)};
    case 3:
        return Script(kLoginIpxe);
    case 4:
        return Script(kLoginmIpxe);
    case kMenuSlot:
        return {orvane_boot_logo_png, size_t(orvane_boot_logo_png_size)};
    case 6:
        return Script(kLocalIpxe);
    case 7:
        return Script(kSelectIpxe);
    case 8:
        return Script(kSelectmIpxe);
    default:
        return {};
    }
}
}  // namespace bootfiles
