// The management API's commands to client computers: they reach the core's
// registry through the counted reference of the service family.
#pragma once

#include <cstdint>

// Posts the command for the ";"-separated computers (wide text) to the
// core's job pool and returns 1 at once (the posted call's result is
// dropped); 0 without a core. A null text is empty.
int ORVANEDISK_User_ClientsCmd(const wchar_t* ids, int type, uint64_t value, const char* text);
// The command for one computer, on the caller's thread; 0 without a core.
int ORVANEDISK_User_ClientCmd(uint32_t id, int type, uint64_t value, const char* text);
