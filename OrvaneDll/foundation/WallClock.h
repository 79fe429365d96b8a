// Seconds since 1970 as the records stamp them (LastModify, online and
// offline times). Tests replace the source to hold or move the second.
#pragma once

#include <cstdint>

using WallClockSource = int64_t (*)();

int64_t GetWallClock();
// Installs a source; null restores the system clock.
void SetWallClockSource(WallClockSource source);
