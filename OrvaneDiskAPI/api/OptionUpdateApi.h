// The management API's settings refresh after the profile archives changed.
#pragma once

// Re-reads the profile list into the settings, stamps their LastModify and
// announces the change to the settings listener and the web; 1, 0 without
// a core.
int ORVANEDISK_UpdateOption();
