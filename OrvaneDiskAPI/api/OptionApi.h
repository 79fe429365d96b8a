// The management API's settings family: the server settings as one XML
// document, read and replaced whole, their refresh after the profile
// archives changed, the import of another server's settings, and the
// settings listener. All answer 0 without a core.
#pragma once

#include "OrvaneDiskAPI/api/ApiConventions.h"

struct syn_server_para;

// Exports the settings; copies at most `size` characters (the text's NUL
// included when it fits) into `buffer` when one is given, and writes the
// text's length without the NUL into *length when given. 1 only when a
// buffer was given that holds the text and its NUL.
int ORVANEDISK_GetOptionAsXml(wchar_t* buffer, int size, int* length);
// Imports the document's main settings and saves them. A DHCP setting
// change restarts DHCP and TFTP on a started core (before the save); a
// Password change tells the web side once saved. *restartNeeded (may be
// null) is 1 when a listener port or the write-back folder changed. When
// the save fails the old password is put back and 0 is the answer.
int ORVANEDISK_SetOptionAsXml(const wchar_t* xml, int* restartNeeded);
// Re-reads the profile list into the settings, stamps their LastModify and
// announces the change to the settings listener and the web; 1.
int ORVANEDISK_UpdateOption();
// Merges another server's settings into this one's (started core only).
int ORVANEDISK_ImportDataAsXml(const wchar_t* xml, syn_server_para* para);
// 1 stored, 0 without a core; called with the whole settings document.
int ORVANEDISK_SetOption_OnChange(ORVANEDISK_OptionChangeFn listener, void* context);
