// The one table of /basic-api/ commands. Its groups follow the frame's
// gates: open commands, then those that need a login, then those that need
// the core as well.
#include "OrvaneDiskAPI/web/BasicApi.h"

#include <iterator>

#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDiskAPI/web/CommandJsonArgs.h"

namespace basic_api
{
namespace
{
// One-letter gate names keep each table row on a single line. O rows need no login, L rows need
// one, and C rows need the core as well.
constexpr Gate O = Gate::Open, L = Gate::Login, C = Gate::Core;
// The shape that para1 must have; FormMet tests it.
constexpr Form Any = Form::Any, Present = Form::Present, Text = Form::Text, NonEmpty = Form::NonEmptyText,
               Record = Form::Record, RecordOrList = Form::RecordOrList;
// The rule column is stored with each row and is not read in this file.
constexpr Rule Plain = Rule::Plain, Change = Rule::Change, Class = Rule::Class, Fixed = Rule::Fixed,
               FixedNotice = Rule::FixedNotice;

// Each row holds the name, the gate, the required form of para1, the rule and the handler. Several
// names share a handler: the three server-info names use ServerInfo, and the four disk-cache
// commands all answer through NoDiskCache. Find walks the rows in this order.
const Command kCommands[] = {
    // login and dashboard
    {"login", O, Any, Fixed, Login},
    {"logout", O, Any, Fixed, Logout},
    {"bigscreen_serverall", O, Any, Fixed, BigScreenAll},
    {"bigscreen_serverinfo", O, Any, Fixed, BigScreenInfo},
    // administrator and service
    {"admininfo", L, Any, Fixed, AdminInfo},
    {"admininfoall", L, Any, Fixed, AdminInfoAll},
    {"serverinfoall", L, Any, Fixed, ServerInfo},
    {"serverinfo", L, Any, Fixed, ServerInfo},
    {"serverstatusall", L, Any, Fixed, ServerInfo},
    {"startiscsi", L, Any, Fixed, StartService},
    {"stopiscsi", L, Any, Fixed, StopService},
    {"restartiscsi", L, Any, Fixed, RestartService},
    // queries
    {"serverstatus", C, Any, Plain, ServerStatus},
    {"computerinfo", C, Text, Plain, ComputerInfo},
    {"computerinfoall", C, Any, Plain, ComputerInfoAll},
    {"computerinfobase", C, Any, Plain, ComputerInfoBase},
    {"computerstatus", C, Any, Plain, ComputerStatus},
    {"computerstatuslog", C, Present, Plain, ComputerStatusLog},
    {"diskinfo", C, Text, Plain, DiskInfo},
    {"diskinfoall", C, Any, Plain, DiskInfoAll},
    {"diskstatus", C, Any, Plain, DiskStatus},
    {"diskcacheinfo", C, Text, Fixed, NoDiskCache},
    {"diskcacheinfoall", C, Any, Fixed, NoDiskCache},
    {"diskcachestatus", C, Any, Fixed, NoDiskCache},
    {"personalinfo", C, Text, Plain, PersonalInfo},
    {"personalinfoall", C, Any, Plain, PersonalInfoAll},
    {"personalstatus", C, Any, Plain, PersonalStatus},
    {"diskclass", C, Any, Plain, DiskClass},
    {"computerclass", C, Any, Plain, ComputerClass},
    {"personalclass", C, Any, Plain, PersonalClass},
    {"getoption", C, Any, Plain, GetOption},
    {"getoptions", C, Any, Plain, GetOptions},
    // settings
    {"setoption", C, Record, FixedNotice, SetOption},
    {"changepwd", C, Record, FixedNotice, ChangePwd},
    // record changes
    {"adddisk", C, RecordOrList, Change, AddDisk},
    {"editdisk", C, RecordOrList, Change, EditDisk},
    {"addrestore", C, RecordOrList, Change, AddRestore},
    {"editrestore", C, RecordOrList, Change, EditRestore},
    {"removedisk", C, NonEmpty, Change, RemoveDisk},
    {"removediskfile", C, NonEmpty, Change, RemoveDiskFile},
    {"addcomputer", C, RecordOrList, Change, AddComputer},
    {"editcomputer", C, RecordOrList, Change, EditComputer},
    {"editcomputers", C, Record, Change, EditComputers},
    {"removecomputer", C, NonEmpty, Change, RemoveComputer},
    {"addpersonal", C, RecordOrList, Change, AddPersonal},
    {"editpersonal", C, RecordOrList, Change, EditPersonal},
    {"editpersonals", C, Record, Change, EditPersonals},
    {"removepersonal", C, NonEmpty, Change, RemovePersonal},
    // classes
    {"adddiskclass", C, RecordOrList, Class, AddDiskClass},
    {"editdiskclass", C, RecordOrList, Class, EditDiskClass},
    {"deldiskclass", C, NonEmpty, Class, DelDiskClass},
    {"addcomputerclass", C, RecordOrList, Class, AddComputerClass},
    {"editcomputerclass", C, RecordOrList, Class, EditComputerClass},
    {"delcomputerclass", C, NonEmpty, Class, DelComputerClass},
    {"addpersonalclass", C, RecordOrList, Class, AddPersonalClass},
    {"editpersonalclass", C, RecordOrList, Class, EditPersonalClass},
    {"delpersonalclass", C, NonEmpty, Class, DelPersonalClass},
    // client computers
    {"poweroncomputer", C, Present, Plain, PowerOnComputer},
    {"rebootcomputer", C, Present, Plain, RebootComputer},
    {"shutdowncomputer", C, Present, Plain, ShutdownComputer},
    {"resetcomputer", C, Present, Plain, ResetComputer},
    {"switchuploadcomputer", C, Present, Plain, SwitchUploadComputer},
    {"rebootsavecomputer", C, Present, Plain, RebootSaveComputer},
    {"startupdate", C, Present, Plain, StartUpdate},
    {"stopupdate", C, Present, Plain, StopUpdate},
    {"vnccomputer", C, Present, Plain, VncComputer},
    {"installvhds", C, Present, Plain, InstallVhds},
    // disk jobs
    {"savewriteback", C, Record, Plain, SaveWriteBack},
    {"querywriteback", C, Record, Plain, QueryWriteBack},
    {"cancelwriteback", C, Record, Plain, CancelWriteBack},
    {"compress", C, Record, Plain, Compress},
    {"querycompress", C, Record, Plain, QueryCompress},
    {"cancelcompress", C, Record, Plain, CancelCompress},
    // disk cache, files and disks
    {"startdiskcache", C, RecordOrList, Plain, StartDiskCache},
    {"stopdiskcache", C, NonEmpty, Plain, StopDiskCache},
    {"switchdiskcachedriver", C, Any, Fixed, NoDiskCache},
    {"browerfiles", C, Any, Plain, BrowerFiles},
    {"startdisk", C, NonEmpty, Plain, StartDisk},
    {"stopdisk", C, NonEmpty, Plain, StopDisk},
};
// Ties the table to its expected size: adding or dropping a row without changing 79 stops the
// build.
static_assert(std::size(kCommands) == 79, "the /basic-api/ set has 79 commands");
}  // namespace

// The leading number of a non-empty text argument, so "5" and "5;7" both give 5 and "abc" gives 0.
// The result is -1 when para1 is absent, not text, or empty.
int Call::ClassArgument() const
{
    return IsNonEmptyText() ? static_cast<int>(LeadingNumber(Text())) : -1;
}

// A linear scan that compares without case, so "LogIn" finds "login". The first matching row wins,
// and an unknown name gives null.
const Command* Find(const std::string& name)
{
    for (const Command& command : kCommands)
        if (stringicmp(name, command.name) == 0)
            return &command;
    return nullptr;
}

// Begin and End expose the whole table as a range of rows in table order.
const Command* Begin()
{
    return std::begin(kCommands);
}

const Command* End()
{
    return std::end(kCommands);
}

// para1 is null when the request carried none, and null meets only Any. For example, the text ""
// meets Text but not NonEmptyText, and an array meets RecordOrList but not Record.
bool FormMet(Form form, const boost::json::value* para1)
{
    switch (form)
    {
    case Form::Any:
        return true;
    case Form::Present:
        return para1 != nullptr;
    case Form::Text:
        return para1 && para1->is_string();
    case Form::NonEmptyText:
        // Every remove and del row in the table asks for this form.
        return para1 && para1->is_string() && !para1->as_string().empty();
    case Form::Record:
        return para1 && para1->is_object();
    case Form::RecordOrList:
        return para1 && (para1->is_object() || para1->is_array());
    }
    // Reached only for a value outside the listed forms, which is then never met.
    return false;
}
}  // namespace basic_api
