// The /basic-api/ command table: each command's name, the gate it sits
// behind, the para1 form it needs, the rule that turns its handler's result
// into a status and a change notice, and the handler. The frame
// (WebCommandFrame.cpp) finds a command here and nowhere else; the handlers
// live in the BasicApi*.cpp files by family.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

class CiSCSIServer;
class CWebConnect;
class CWebSocketServer;

namespace basic_api
{
enum class Gate
{
    Open,   // no login needed
    Login,  // a logged-in connection
    Core,   // a logged-in connection and an attached core
};

enum class Form
{
    Any,           // not looked at
    Present,
    Text,
    NonEmptyText,
    Record,
    RecordOrList,
};

enum class Rule
{
    Plain,   // nonzero true: 0, else 1; no notice
    Change,  // 0, else 19 + the manager's code; notice on 0
    Class,   // nonzero true: 0, else 1; notice on 0
    Fixed,   // the handler's result is the status; no notice
    FixedNotice,  // the same, with a notice on 0
};

// One call of a handler: what the frame knows of the request, and the reply
// it completes afterwards.
struct Call
{
    CWebSocketServer& layer;
    CWebConnect& conn;
    // Set behind the core gate; may be empty before it.
    std::shared_ptr<CiSCSIServer> core;
    const boost::json::value* para1;  // null when absent
    boost::json::object& reply;
    std::string replyCommand;  // preset to the lower-case name + "response"

    bool IsText() const { return para1 && para1->is_string(); }
    std::string Text() const { return IsText() ? std::string(para1->as_string()) : std::string(); }
    bool IsNonEmptyText() const { return IsText() && !para1->as_string().empty(); }
    // The class of the list queries: the leading number of non-empty text, else -1.
    int ClassArgument() const;
};

using Handler = int (*)(Call&);

struct Command
{
    const char* name;
    Gate gate;
    Form form;
    Rule rule;
    Handler run;
};

// The command of that name, compared without case; null for none.
const Command* Find(const std::string& name);
// Every command, in table order (tests and the fuzz target walk it).
const Command* Begin();
const Command* End();
bool FormMet(Form form, const boost::json::value* para1);

// ---- handlers, by family
// BasicApiAdmin.cpp: login, dashboard, administrator and service
int Login(Call&);
int Logout(Call&);
int BigScreenAll(Call&);
int BigScreenInfo(Call&);
int AdminInfo(Call&);
int AdminInfoAll(Call&);
int ServerInfo(Call&);
int StartService(Call&);
int StopService(Call&);
int RestartService(Call&);
// BasicApiQueries.cpp
int ServerStatus(Call&);
int ComputerInfo(Call&);
int ComputerInfoAll(Call&);
int ComputerInfoBase(Call&);
int ComputerStatus(Call&);
int ComputerStatusLog(Call&);
int DiskInfo(Call&);
int DiskInfoAll(Call&);
int DiskStatus(Call&);
int NoDiskCache(Call&);
int PersonalInfo(Call&);
int PersonalInfoAll(Call&);
int PersonalStatus(Call&);
int DiskClass(Call&);
int ComputerClass(Call&);
int PersonalClass(Call&);
int GetOption(Call&);
int GetOptions(Call&);
// BasicApiSettings.cpp
int SetOption(Call&);
int ChangePwd(Call&);
// BasicApiRecords.cpp: disks, computers, personal users, classes
int AddDisk(Call&);
int EditDisk(Call&);
int AddRestore(Call&);
int EditRestore(Call&);
int RemoveDisk(Call&);
int RemoveDiskFile(Call&);
int AddComputer(Call&);
int EditComputer(Call&);
int EditComputers(Call&);
int RemoveComputer(Call&);
int AddPersonal(Call&);
int EditPersonal(Call&);
int EditPersonals(Call&);
int RemovePersonal(Call&);
int AddDiskClass(Call&);
int EditDiskClass(Call&);
int DelDiskClass(Call&);
int AddComputerClass(Call&);
int EditComputerClass(Call&);
int DelComputerClass(Call&);
int AddPersonalClass(Call&);
int EditPersonalClass(Call&);
int DelPersonalClass(Call&);
// BasicApiClients.cpp: client commands, disk jobs, disk cache, files, disks
int PowerOnComputer(Call&);
int RebootComputer(Call&);
int ShutdownComputer(Call&);
int ResetComputer(Call&);
int SwitchUploadComputer(Call&);
int RebootSaveComputer(Call&);
int StartUpdate(Call&);
int StopUpdate(Call&);
int VncComputer(Call&);
int InstallVhds(Call&);
int SaveWriteBack(Call&);
int QueryWriteBack(Call&);
int CancelWriteBack(Call&);
int Compress(Call&);
int QueryCompress(Call&);
int CancelCompress(Call&);
int StartDiskCache(Call&);
int StopDiskCache(Call&);
int BrowerFiles(Call&);
int StartDisk(Call&);
int StopDisk(Call&);
}  // namespace basic_api
