// The boot-file table of the TFTP server: 18 slots, numbered as the DHCP
// server numbers the boot files it names, each with the name it is served
// under and its built-in content (iPXE programs from the build, scripts,
// the logo). A host file of the same name in the program's folder replaces
// the built-in content when the server starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bootfiles
{
constexpr size_t kCount = 18;
constexpr size_t kNewIpSlot = 2;   // generated at every request, never in the table
constexpr size_t kMenuSlot = 5;    // "menu.ipxe" is generated per client; the slot serves "logo.png"
constexpr size_t kShellSlot = 17;  // no built-in UEFI shell: a host file or nothing

// The name of a slot as the DHCP server's table has it ("menu.ipxe" for 5).
const char* TableName(size_t slot);
// The name the slot's content is served under ("logo.png" for 5).
const char* ServedName(size_t slot);

struct BuiltinData_
{
    const uint8_t* m_pData = nullptr;  // lives as long as the program
    size_t m_nSize = 0;
};
// The built-in content of a slot; none for slots 2 and 17.
BuiltinData_ Builtin(size_t slot);
}  // namespace bootfiles
