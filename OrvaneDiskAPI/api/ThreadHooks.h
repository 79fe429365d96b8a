// Per-thread hooks of the management API. Every worker thread of the
// server's pools calls the first before it runs its I/O service and the
// second on its way out. On this platform there is nothing to install: both
// return 1 and do nothing else.
#pragma once

int ORVANEDISK_InstallThreadExcept();
int ORVANEDISK_UninstallThreadExcept();
