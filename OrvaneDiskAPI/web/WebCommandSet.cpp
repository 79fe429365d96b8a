// CWebSocketServer::ExeCommand: the older JSON command set on /command.json.
// It keeps the /basic-api/ frame (names, login state, gates, statuses and
// messages) with rapidjson documents, strict parsing with bounded nesting,
// no default rows or total and no change notices of its own.
#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/asio/post.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/CommandJsonArgs.h"
#include "OrvaneDiskAPI/web/JsonIDsCommand.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDiskAPI/web/CommandText.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
using Allocator = rapidjson::Document::AllocatorType;

using web_text::Is;
using web_text::Lower;
using web_text::MessageFormat;

// Copies the text into the reply's allocator, so the value does not depend on the std::string's
// lifetime.
rapidjson::Value Text(const std::string& text, Allocator& allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Replaces or adds a member, keeping the order of first addition.
void Put(rapidjson::Value& object, const char* name, rapidjson::Value value, Allocator& allocator)
{
    if (auto found = object.FindMember(name); found != object.MemberEnd())
        found->value = std::move(value);
    else
        object.AddMember(rapidjson::Value(name, allocator), std::move(value), allocator);
}

// The administrator row: neither the password nor its digest leaves the
// server, since the digest logs in as well as the password.
rapidjson::Value MakeUserRapid(bool role, Allocator& allocator)
{
    rapidjson::Value user(rapidjson::kObjectType);
    user.AddMember("id", 0, allocator);
    user.AddMember("name", "localiscsiserver", allocator);
    user.AddMember("password", "", allocator);
    user.AddMember("passwordmd5", "", allocator);
    // Only the admin views carry a role. The server-info row built from this omits it.
    if (role)
        user.AddMember("role", "admin", allocator);
    return user;
}

// The para1 classes of the frame.
struct Para1
{
    // Points into the request document, so it is valid only while that document lives. A null
    // pointer means para1 was absent.
    rapidjson::Value* value = nullptr;
    bool Present() const { return value != nullptr; }
    bool IsText() const { return value && value->IsString(); }
    bool IsNonEmptyText() const { return IsText() && value->GetStringLength() > 0; }
    bool IsRecord() const { return value && value->IsObject(); }
    bool IsRecordOrList() const { return value && (value->IsObject() || value->IsArray()); }
    // A para1 that is not text reads as empty text, which the handlers then reject or treat as
    // "all".
    std::string String() const { return IsText() ? std::string(value->GetString(), value->GetStringLength()) : ""; }
    // The class argument of the list queries: -1 (all) unless non-empty text.
    int ClassArgument() const { return IsNonEmptyText() ? static_cast<int>(LeadingNumber(String())) : -1; }
};

constexpr int kParameterError = 3;
constexpr int kUnknownCommand = 4;

// Maps a success flag to status 0 and a failure to 1.
int Plain(bool ok)
{
    return ok ? 0 : 1;
}

// The managers' codes: 0 success, else 19 + the code.
int Change(int code)
{
    // For example, a manager code of 3 becomes status 22.
    return code == 0 ? 0 : 19 + code;
}

struct ClientCommand
{
    const char* name;
    int type;
};
// Each name maps to the client command type given to ClientCmdUsers for every ID in the text.
constexpr ClientCommand kClientCommands[] = {{"poweroncomputer", 0}, {"rebootcomputer", 1},  {"shutdowncomputer", 2},
                                             {"resetcomputer", 3},   {"startupdate", 7},     {"stopupdate", 8}};

struct DiskJob
{
    const char* start;
    const char* query;
    const char* cancel;
    int kind;  // the core's job kind
};
// Each job kind has a start, a query and a cancel name. All three call the write-back functions
// with that kind.
constexpr DiskJob kDiskJobs[] = {{"savewriteback", "querywriteback", "cancelwriteback", 0},
                                 {"compress", "querycompress", "cancelcompress", 4}};

struct Section
{
    const char* name;
    int kind;  // class kind, or the class list's section for the queries
};
}  // namespace

// The commands behind the core gate; the status. Unknown names give 4.
int CWebSocketServer::ExeCoreCommand_(CiSCSIServer& core, const std::string& command, rapidjson::Value* para1Value,
                                     rapidjson::Document& reply, rapidjson::Document& request)
{
    // Names are tried in order, and the first match returns its status. text is para1's string,
    // empty when para1is not text.
    Para1 para1;
    para1.value = para1Value;
    Allocator& allocator = reply.GetAllocator();
    const std::string text = para1.String();

    // ---- queries
    if (Is(command, "serverstatus"))
    {
        // The status members go straight into the reply object, next to id 0.
        Put(reply, "id", rapidjson::Value(0), allocator);
        return Plain(core.GetStatus(reply, allocator) != 0);
    }
    if (Is(command, "serverstatusall"))
    {
        // The "all" form wraps the same status in a one-row list with total 1. A failed status
        // returns 1 before any rows are set.
        rapidjson::Value row(rapidjson::kObjectType);
        row.AddMember("id", 0, allocator);
        if (!core.GetStatus(row, allocator))
            return 1;
        rapidjson::Value list(rapidjson::kArrayType);
        list.PushBack(std::move(row), allocator);
        Put(reply, "rows", std::move(list), allocator);
        Put(reply, "total", rapidjson::Value(1), allocator);
        return 0;
    }
    using Info = bool (COptionISCSI::*)(rapidjson::Document&, const char*, int);
    const struct
    {
        const char* one;
        const char* all;
        Info info;
    } infos[] = {{"computerinfo", "computerinfoall", &COptionISCSI::GetComputerInfo},
                 {"diskinfo", "diskinfoall", &COptionISCSI::GetDiskInfo},
                 {"personalinfo", "personalinfoall", &COptionISCSI::GetPersonalInfo}};
    // The single form needs text para1, passed as the key with class -1. The all form passes no
    // key, and a class taken from para1, or -1.
    for (const auto& q : infos)
    {
        if (Is(command, q.one))
            return para1.IsText() ? Plain((core.m_Option.*q.info)(reply, text.c_str(), -1)) : kParameterError;
        if (Is(command, q.all))
            return Plain((core.m_Option.*q.info)(reply, nullptr, para1.ClassArgument()));
    }
    if (Is(command, "computerstatus") || Is(command, "personalstatus"))
    {
        PAGE_SET_QUERY_ query;
        PAGE_SET_QUERY_* paging = nullptr;
        // Paging applies only when para1 is present; otherwise the managers receive a null record.
        if (para1.Present())
        {
            ProcessPageSetQueryPara(*para1.value, &query);
            paging = &query;
        }
        return Plain(Is(command, "computerstatus") ? core.m_ConnectManager.GetComputerStatus(reply, paging)
                                                   : core.m_PersonalManager.GetPersonalStatus(reply, paging));
    }
    if (Is(command, "diskstatus"))
    {
        core.m_VirDiskManager.GetDiskStatus(reply, para1.ClassArgument());
        return 0;
    }
    // These disk-cache commands report 1 without calling the core. diskcacheinfo still checks its
    // argument first, so a bad para1 gives 3 instead.
    if (Is(command, "diskcacheinfo"))
        return para1.IsText() ? 1 : kParameterError;
    if (Is(command, "diskcacheinfoall") || Is(command, "diskcachestatus") || Is(command, "switchdiskcachedriver"))
        return 1;
    // The class lists use sections 3, 5 and 7. These differ from the kinds 3, 4 and 5 that the
    // class changes below use.
    for (const Section& c : {Section{"diskclass", 3}, Section{"computerclass", 5}, Section{"personalclass", 7}})
        if (Is(command, c.name))
            return Plain(core.m_Option.GetClasses(reply, c.kind));
    if (Is(command, "getoptions"))
    {
        // A missing or empty para1 selects group 0.
        const int group = para1.IsNonEmptyText() ? static_cast<int>(LeadingNumber(text)) : 0;
        return Plain(core.m_Option.GetOptions(reply, group));
    }
    if (Is(command, "setoptions"))
        return para1.IsRecord() ? SetOptions_(core, *para1.value, reply) : kParameterError;

    // ---- record changes
    const struct
    {
        const char* name;
        bool add, restore;
    } disks[] = {{"adddisk", true, false}, {"editdisk", false, false}, {"addrestore", true, true},
                 {"editrestore", false, true}};
    // add chooses between adding and editing, and restore picks the restore records. A single
    // record or a list is accepted, and the manager's code goes through Change.
    for (const auto& d : disks)
        if (Is(command, d.name))
            return para1.IsRecordOrList() ? Change(core.m_VirDiskManager.AddEditDisks(*para1.value, d.add, d.restore))
                                          : kParameterError;
    if (Is(command, "addcomputer") || Is(command, "editcomputer"))
        return para1.IsRecordOrList()
                   ? Change(core.m_ConnectManager.AddEditComputers(*para1.value, Is(command, "addcomputer")))
                   : kParameterError;
    // This passes the request document's allocator, not the reply's, so anything built with it
    // belongs to the request.
    if (Is(command, "editcomputers"))
        return para1.IsRecord()
                   ? Change(core.m_ConnectManager.EditComputersObject(*para1.value, request.GetAllocator()))
                   : kParameterError;
    if (Is(command, "addpersonal") || Is(command, "editpersonal"))
        return para1.IsRecordOrList()
                   ? Change(core.m_PersonalManager.AddEditPersonals(*para1.value, Is(command, "addpersonal")))
                   : kParameterError;
    if (Is(command, "editpersonals"))
        return para1.IsRecord()
                   ? Change(core.m_PersonalManager.EditPersonalsObject(*para1.value, request.GetAllocator()))
                   : kParameterError;
    // removediskfile passes true to DelLuns and removedisk passes false. Both take the ID text as
    // it came.
    if (Is(command, "removedisk") || Is(command, "removediskfile"))
        return para1.IsNonEmptyText() ? Change(core.DelLuns(text, Is(command, "removediskfile"))) : kParameterError;
    // Each ID parsed from the text goes to DelUser, and the combined code goes through Change.
    if (Is(command, "removecomputer"))
        return para1.IsNonEmptyText() ? Change(DeleteIDsJsonCommand(text, 0, [&](uint32_t id) {
            return core.m_ConnectManager.DelUser(id, nullptr);
        }))
                                      : kParameterError;
    if (Is(command, "removepersonal"))
        return para1.IsNonEmptyText() ? Change(DeleteIDsJsonCommand(text, 0, [&](uint32_t id) {
            return core.m_PersonalManager.DelUser(id, nullptr);
        }))
                                      : kParameterError;

    // ---- classes
    const struct
    {
        const char* add;
        const char* edit;
        const char* del;
        int kind;
    } classes[] = {{"adddiskclass", "editdiskclass", "deldiskclass", 3},
                   {"addcomputerclass", "editcomputerclass", "delcomputerclass", 4},
                   {"addpersonalclass", "editpersonalclass", "delpersonalclass", 5}};
    // Class changes use kinds 3, 4 and 5. For add and edit, a non-zero result from the core means
    // success.
    for (const auto& c : classes)
    {
        if (Is(command, c.add) || Is(command, c.edit))
        {
            if (!para1.IsRecordOrList())
                return kParameterError;
            return Plain((Is(command, c.add) ? core.AddClasss(*para1.value, c.kind)
                                             : core.EditClasss(*para1.value, c.kind)) != 0);
        }
        if (Is(command, c.del))
            return para1.IsNonEmptyText() ? Plain(core.DelClasss(text, c.kind, nullptr) != 0) : kParameterError;
    }

    // ---- client computers
    for (const ClientCommand& c : kClientCommands)
        if (Is(command, c.name))
            return para1.IsNonEmptyText() ? Plain(core.ClientCmdUsers(text, c.type, 0, std::string()) != 0)
                                          : kParameterError;
    // Each ID in the text goes to SwitchUploadUser or RebootSaveUser, chosen once by the command
    // name.
    if (Is(command, "switchuploadcomputer") || Is(command, "rebootsavecomputer"))
    {
        if (!para1.IsNonEmptyText())
            return kParameterError;
        const bool upload = Is(command, "switchuploadcomputer");
        return Plain(DeleteIDsJsonCommand(text, 1, [&](uint32_t id) {
                         return upload ? core.SwitchUploadUser(id) : core.RebootSaveUser(id);
                     }) != 0);
    }
    // Dereferences para1.value, so it may be called only after IsRecord has passed. The ID set,
    // number and text that IDsPara1JsonCommand reads from the record go to ClientCmdUser_ with the
    // given type.
    auto clientRecord = [&](int type) {
        return Plain(IDsPara1JsonCommand(*para1.value, 1, [&](const std::set<uint32_t>& ids, uint64_t p,
                                                              const std::string& t) {
                         return core.ClientCmdUser_(ids, type, p, t);
                     }) != 0);
    };
    // startupdates sends type 7 and installvhds sends type 19.
    if (Is(command, "startupdates") || Is(command, "installvhds"))
        return para1.IsRecord() ? clientRecord(Is(command, "startupdates") ? 7 : 19) : kParameterError;
    if (Is(command, "vnccomputer"))
    {
        // Text para1 goes to VNCComputers, which writes into the reply. A record instead sends
        // client type 9 to the IDs it names.
        if (para1.IsNonEmptyText())
            return Plain(core.m_ConnectManager.VNCComputers(text, reply) != 0);
        return para1.IsRecord() ? clientRecord(9) : kParameterError;
    }

    // ---- disks and the disk cache
    if (Is(command, "startdisk") || Is(command, "stopdisk"))
        return para1.IsNonEmptyText() ? Plain(Is(command, "startdisk") ? core.m_VirDiskManager.StartLuns(text)
                                                                       : core.m_VirDiskManager.StopLuns(text))
                                      : kParameterError;
    // A well-formed para1 still gets 1, and the core is never called.
    if (Is(command, "startdiskcache"))
        return para1.IsRecordOrList() ? 1 : kParameterError;

    if (Is(command, "browerfiles"))
        return para1.IsRecord() ? Plain(BrowerFiles(para1.value, reply)) : kParameterError;

    // ---- disk jobs: their progress reaches no one from this set
    for (const DiskJob& job : kDiskJobs)
    {
        // A command matching any of a job's three names needs a record para1, and the name then
        // picks start, query or cancel.
        if (!Is(command, job.start) && !Is(command, job.query) && !Is(command, job.cancel))
            continue;
        if (!para1.IsRecord())
            return kParameterError;
        if (Is(command, job.start))
            return Plain(core.SaveWriteBack(*para1.value, job.kind) != 0);
        if (Is(command, job.query))
            return Plain(core.QueryWriteBack(*para1.value, reply, job.kind) != 0);
        return Plain(core.CancelWriteBack(*para1.value, job.kind) != 0);
    }
    if (Is(command, "stopdiskcache"))
        // No disk-cache driver: every stop fails, an empty list does nothing.
        return para1.IsNonEmptyText() ? Plain(DeleteIDsJsonCommand(text, 1, [](uint32_t) { return 0; }) != 0)
                                      : kParameterError;
    // Status 4 makes ExeCommand rename the reply to unknowcommand.
    return kUnknownCommand;
}

// Imports the options under the option mutex, restarts DHCP if the import asks for it, and then
// saves. A failed save restores the previous password. Returns 0 or 1.
int CWebSocketServer::SetOptions_(CiSCSIServer& core, const rapidjson::Value& para1, rapidjson::Document& reply)
{
    COptionISCSI& option = core.m_Option;
    std::wstring oldPassword;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        // The change set is cleared first, so the checks after Import_ see only this request's
        // changes.
        option.m_setChangeOption.clear();
        // The password is captured before the import so that a failed save can put it back.
        oldPassword = option.m_pOption->GetItemData(OPT_Password);
        if (!option.Import_(para1, false))
            return 1;
    }
    // This runs after the mutex is released. The lock is taken again only to read the change set.
    if (option.IsNeedRestartDHCP())
        core.RestartDHCP();
    bool passwordChanged = false;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        passwordChanged = option.m_setChangeOption.count(OPT_Password) != 0;
    }
    // Reported in the reply as 1 or 0, and passed in the same form to OnOptionChanged.
    const bool needRestart = option.IsNeedRestart();
    if (!option.Save())
    {
        // A password that never reached the file must not be the one in force.
        if (passwordChanged)
        {
            boost::mutex::scoped_lock lock(option.m_Mutex);
            option.m_pOption->SetItemData(OPT_Password, oldPassword);
        }
        return 1;
    }
    if (passwordChanged)
        // After this call has left the web lock, which that takes itself.
        boost::asio::post(m_ioContext, [this] { OnOptionsPasswordChanged(); });
    core.OnOptionChanged(nullptr, needRestart ? 1 : 0);
    Put(reply, "needrestart", rapidjson::Value(needRestart ? 1 : 0), reply.GetAllocator());
    return 0;
}

// Runs one /command.json command while holding m_WebMutex. Login, logout, admininfo, serverinfo
// and the core start and stop commands are handled here. Every other command goes to
// ExeCoreCommand_ once the login gate and the core gate have passed.
std::string CWebSocketServer::ExeCommand(CWebConnect* conn, std::string command, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    rapidjson::Document reply(rapidjson::kObjectType);
    Allocator& allocator = reply.GetAllocator();
    std::string replyCommand;
    int status = -1;
    std::string message;
    int32_t serverId = 0;

    // Put replaces members a handler already set, in place, so these fixed members always end up
    // with the frame's values.
    auto finish = [&]() {
        Put(reply, "command", Text(replyCommand, allocator), allocator);
        Put(reply, "status", rapidjson::Value(status), allocator);
        Put(reply, "requestcommand", Text(command, allocator), allocator);
        if (message.empty() && !command.empty())
            message = string_format(MessageFormat(status), command.c_str());
        Put(reply, "message", Text(message, allocator), allocator);
        Put(reply, "serverid", rapidjson::Value(serverId), allocator);
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        reply.Accept(writer);
        return std::string(text.GetString(), text.GetSize());
    };
    // Sets rows and total together. Every caller here passes a total of 1.
    auto rows = [&](rapidjson::Value value, unsigned total) {
        Put(reply, "rows", std::move(value), allocator);
        Put(reply, "total", rapidjson::Value(total), allocator);
    };

    // 1. Parse.
    rapidjson::Document request;
    request.SetObject();
    // An empty body leaves the request an empty object, so the name must then come from the route.
    if (!body.empty() && (!ParseCommandJson(body, request) || !request.IsObject()))
    {
        replyCommand = "notjsoncommand";
        message = "request command is not josn format";
        status = 8;
        return finish();
    }

    // 2. The name: the route's wins.
    if (command.empty())
    {
        if (auto name = request.FindMember("command"); name != request.MemberEnd() && name->value.IsString())
            command.assign(name->value.GetString(), name->value.GetStringLength());
        if (command.empty())
        {
            replyCommand = "notfindcommand";
            message = "can not find request command";
            status = 5;
            return finish();
        }
    }
    replyCommand = Lower(command) + "response";

    // 3. Login state: a live token, else the administrator digest; only
    // login goes on without either.
    const bool isLogin = Is(command, "login");
    const auto md5 = request.FindMember("passwordmd5");
    const bool haveMd5 = md5 != request.MemberEnd() && md5->value.IsString();
    const bool haveToken = conn->m_sToken.size() >= CWebTokens::kKeyChars;
    // A connection that is already logged in keeps its state for every command except login.
    if (conn->m_bLoggedIn && !isLogin)
    {
    }
    else if (haveToken || haveMd5)
    {
        // The token is tried first, then the digest. A failed check sets the state to logged out.
        bool ok = haveToken && m_Tokens.Check(conn->m_sToken);
        if (!ok && haveMd5)
            ok = CheckPasswordMD5(std::string(md5->value.GetString(), md5->value.GetStringLength()), true, nullptr,
                                  nullptr, conn->IsLoopbackPeer());
        conn->m_bLoggedIn = ok;
    }
    else if (!conn->m_bLoggedIn && !isLogin)
    {
        replyCommand = "notfindpasswordmd5";
        status = 6;
        return finish();
    }

    // 4. Arguments.
    Para1 para1;
    if (auto p = request.FindMember("para1"); p != request.MemberEnd())
        para1.value = &p->value;
    if (auto id = request.FindMember("serverid"); id != request.MemberEnd() && id->value.IsNumber())
    {
        const rapidjson::Value& v = id->value;
        serverId = v.IsInt64()    ? static_cast<int32_t>(v.GetInt64())
                   : v.IsUint64() ? static_cast<int32_t>(v.GetUint64())
                                  : static_cast<int32_t>(v.GetDouble());
    }

    // 5./6. Dispatch.
    if (isLogin)
    {
        // Plain-password login is tried only when the token or digest did not already log the
        // connection in. A missing password is checked as empty text, with the digest flag false.
        if (!conn->m_bLoggedIn && para1.IsRecord())
        {
            std::string password;
            if (const rapidjson::Value* p = FindJsonMemberNoCase(*para1.value, "password"); p && p->IsString())
                password.assign(p->GetString(), p->GetStringLength());
            conn->m_bLoggedIn = CheckPasswordMD5(password, false, nullptr, nullptr, conn->IsLoopbackPeer());
        }
        if (!conn->m_bLoggedIn)
        {
            status = 2;
            return finish();
        }
        // A live token of the table, never one made from the digest: that
        // would hand out the digest, which logs in by itself.
        const std::string token = m_Tokens.Issue();
        // An empty token means the table issued none, so the reply gets status 1 and no rows.
        if (token.empty())
        {
            status = 1;
            return finish();
        }
        // The row's shape and fixed values are what the login reply carries; only the token
        // varies.
        rapidjson::Value row(rapidjson::kObjectType);
        row.AddMember("authorities", rapidjson::Value(rapidjson::kArrayType), allocator);
        rapidjson::Value details(rapidjson::kObjectType);
        details.AddMember("remoteAddress", "127.0.0.1", allocator);
        details.AddMember("sessionId", 0, allocator);
        row.AddMember("details", std::move(details), allocator);
        row.AddMember("authenticated", false, allocator);
        row.AddMember("principal", "localiscsiserver", allocator);
        row.AddMember("credentials", "", allocator);
        row.AddMember("token", Text(token, allocator), allocator);
        row.AddMember("user", MakeUserRapid(true, allocator), allocator);
        row.AddMember("name", "localiscsiserver", allocator);
        rows(std::move(row), 1);
        status = 0;
        return finish();
    }
    // Logout comes before the login gate, so it succeeds even when the connection is not logged
    // in. Besides clearing the state, it removes the connection's token from the table.
    if (Is(command, "logout"))
    {
        conn->m_bLoggedIn = false;
        m_Tokens.Drop(conn->m_sToken);
        status = 0;
        return finish();
    }
    if (!conn->m_bLoggedIn)
    {
        replyCommand = "notlogin";
        status = 7;
        return finish();
    }
    if (Is(command, "admininfo"))
    {
        rows(MakeUserRapid(true, allocator), 1);
        status = 0;
        return finish();
    }
    // serverinfo answers even while the core is offline, with online 0 and no status members.
    const std::shared_ptr<CiSCSIServer> core = AttachedCore();
    if (Is(command, "serverinfoall") || Is(command, "serverinfo"))
    {
        rapidjson::Value row = MakeUserRapid(false, allocator);
        row.AddMember("ip", "127.0.0.1", allocator);
        row.AddMember("port", 9000, allocator);
        row.AddMember("online", core ? 1 : 0, allocator);
        if (core)
            core->GetStatus(row, allocator);
        rapidjson::Value list(rapidjson::kArrayType);
        list.PushBack(std::move(row), allocator);
        rows(std::move(list), 1);
        status = 0;
        return finish();
    }
    if (Is(command, "startiscsi") || Is(command, "stopiscsi") || Is(command, "restartiscsi"))
    {
        // With no host, every start, stop and restart gets status 1.
        const bool started = m_Server.Host() && m_Server.Host()->IsCoreStarted();
        const bool start = Is(command, "startiscsi");
        // Nothing to do: a start of a running core, a stop of a stopped one.
        if (!m_Server.Host() || started == start)
        {
            status = 1;
            return finish();
        }
        CWebServer* server = &m_Server;
        // Posted: the core's stop reports to this layer, which needs the web lock.
        if (start)
            boost::asio::post(m_ioContext, [server] { server->StartiSCSIServer(0); });
        else if (Is(command, "stopiscsi"))
            boost::asio::post(m_ioContext, [server] { server->StopiSCSIServer(); });
        else
            boost::asio::post(m_ioContext, [server] { server->RestartiSCSIServer(); });
        status = 0;
        return finish();
    }
    if (!core)
    {
        replyCommand = "serveroffline";
        status = 9;
        return finish();
    }
    // The core's status is returned unchanged; only status 4 renames the reply.
    status = ExeCoreCommand_(*core, command, para1.value, reply, request);
    if (status == kUnknownCommand)
        replyCommand = "unknowcommand";
    return finish();
}
