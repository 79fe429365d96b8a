// The management API's service family: it makes, starts, queries, stops
// and deletes the one server core and, with it, the web server object.
//
// Readers of the core (the console service, the web side, posted work)
// take a counted reference with AcquireIscsiServer and keep it only while
// they use the core; the deletion after ORVANEDISK_iSCSI_Close waits until
// every reference is dropped. ORVANEDISK_iSCSI_Init, _Start and _Close run
// one at a time. None of them may be called from a status listener or
// while the calling thread holds a counted reference.
#pragma once

#include <chrono>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "OrvaneDiskAPI/api/ApiConventions.h"
#include "OrvaneDiskAPI/api/ThreadHooks.h"
#include "OrvaneDiskAPI/api/WebServerLink.h"

class CiSCSIServer;
struct _serverstatus;

// A counted reference to the core; empty while there is none. The core
// stays whole while the reference is held, even when it is being closed.
std::shared_ptr<CiSCSIServer> AcquireIscsiServer();
// A counted reference to the web server object; empty while there is none.
std::shared_ptr<IWebServerLink> AcquireWebServerLink();

// Folder of the settings of the cores Init makes from now on; empty (the
// default) for the running program's own folder. For tools and tests.
void SetIscsiServerFolder(const boost::filesystem::path& folder);
// Waits until every closed core has been deleted; false when some remain
// after `timeout`. The program calls it before it exits.
bool WaitIscsiServersDeleted(std::chrono::milliseconds timeout);

// 1 when a new core was made; 0 when one exists or it could not be made.
// Waits first until the cores closed before are deleted (their readers
// gone), at most five minutes.
int ORVANEDISK_iSCSI_Init();
// Makes a core when there is none, starts it and then the web server
// object; the core's start result (0 without a core).
int ORVANEDISK_iSCSI_Start(int unused);
// With stopWeb, stops and deletes the web server object first. Stops a
// started core, clears the process-wide core and hands it to a thread that
// deletes it once its readers are gone; 0 without a core or when it was
// not started, else the stop's result.
int ORVANEDISK_iSCSI_Close(int stopWeb);
// The core's started flag; 0 without a core.
int ORVANEDISK_iSCSI_IsStarted();
// 1 when filled; 0 for a size tag other than 64. Without a core the record
// is zeroed (size tag kept).
int ORVANEDISK_iSCSI_Status(_serverstatus* record);
// Kept by the web server object for later cores, and set as the core's
// listener 1 when one exists (a null listener is only kept); 1 with a core.
int ORVANEDISK_iSCSI_OnServiceStatusChange(ORVANEDISK_ServiceStatusFn listener, void* context);
// 1 when stored in the core; 0 without one.
int ORVANEDISK_iSCSI_OnError(ORVANEDISK_ErrorFn listener, void* context);
// Core files of at most 500 MiB; 1 when the system took the limit.
int ORVANEDISK_InstallProcessExcept();
// Leaves the limit alone; 1.
int ORVANEDISK_UninstallProcessExcept();

// Clears and deletes a core; nothing for null.
void ClearIscsiServer(CiSCSIServer* core);
// True when a core exists and the main setting id is one the server
// settings hold (1 to 67).
bool CheckOption(int id);
