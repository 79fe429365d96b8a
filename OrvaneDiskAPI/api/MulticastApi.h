// The management API's multicast family: the core's image push, whatever
// the started flag; 0 without a core.
#pragma once

#include <cstdint>

struct _multicaststatus;

int ORVANEDISK_Multicast_Start(uint32_t diskId, uint32_t value);
// 0 for a size tag other than 48.
int ORVANEDISK_Multicast_Query(_multicaststatus* status);
int ORVANEDISK_Multicast_Stop();
