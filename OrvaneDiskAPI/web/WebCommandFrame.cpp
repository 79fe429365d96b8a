// CWebSocketServer::ExeCommandJson: the frame of every /basic-api/ command.
// Parse, name, login state, gates, handler, status and message, reply
// completion and the change notice. The commands are those of the table in
// BasicApiTable.cpp.
#include <algorithm>
#include <cctype>
#include <ctime>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/CommandText.h"
#include "OrvaneDll/foundation/stringformat.h"

namespace json = boost::json;

namespace
{
constexpr const char* kRelayCookie = "orvane_relay";

using web_text::Is;
using web_text::Lower;
using web_text::MessageFormat;
}  // namespace

std::string RelayCookieName()
{
    return kRelayCookie;
}

// Runs one /basic-api/ command while holding m_WebMutex, and every return path goes through
// finish. A command name passed in from the route is used instead of the body's "command" member.
std::string CWebSocketServer::ExeCommandJson(CWebConnect* conn, std::string command, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    // The request's document lives in memory given back after the reply.
    json::monotonic_resource memory;
    json::object reply;
    std::string replyCommand;
    int status = -1;
    std::string message;
    int32_t serverId = 0;

    // Fills the fixed reply members on every exit. An empty message is formatted from the status
    // and the command name. A total of 0 and an empty rows array appear only when the handler set
    // neither.
    auto finish = [&]() {
        reply["command"] = replyCommand;
        reply["status"] = status;
        reply["requestcommand"] = command;
        if (message.empty() && !command.empty())
            message = string_format(MessageFormat(status), command.c_str());
        reply["message"] = message;
        reply["serverid"] = serverId;
        if (!reply.contains("total"))
            reply["total"] = 0;
        if (!reply.contains("rows"))
            reply["rows"] = json::array();
        return json::serialize(reply);
    };

    // 1. Parse.
    json::value request = json::object(&memory);
    if (!body.empty())
    {
        // Parsing is lenient about comments, trailing commas and invalid UTF-8. Nesting deeper
        // than 32, like any other parse error, turns the request into null and so gives status 8.
        json::parse_options options;
        options.allow_comments = true;
        options.allow_trailing_commas = true;
        options.allow_invalid_utf8 = true;
        options.max_depth = 32;
        boost::system::error_code ec;
        request = json::parse(body, ec, &memory, options);
        if (ec)
            request = nullptr;
    }
    if (!request.is_object())
    {
        replyCommand = "notjsoncommand";
        message = "request command is not josn format";
        status = 8;
        return finish();
    }
    const json::object& para = request.as_object();

    // 2. The name: the route's wins.
    if (command.empty())
    {
        if (const json::value* name = para.if_contains("command"); name && name->is_string())
            command = std::string(name->as_string());
        if (command.empty())
        {
            replyCommand = "notfindcommand";
            message = "can not find request command";
            status = 5;
            return finish();
        }
    }
    // A handler may later replace this name through call.replyCommand, which is read back after it
    // runs.
    replyCommand = Lower(command) + "response";

    // 3. Login state: a live token, else the administrator digest.
    const bool isLogin = Is(command, "login");
    const json::value* md5 = para.if_contains("passwordmd5");
    const bool haveMd5 = md5 && md5->is_string();
    const bool haveToken = conn->m_sToken.size() >= CWebTokens::kKeyChars;
    // A connection that is already logged in is not rechecked, except for login. Login is
    // rechecked only when a token or digest comes with it.
    if (conn->m_bLoggedIn && !isLogin)
    {
    }
    else if (haveToken || haveMd5)
    {
        // The token is tried first, and the digest only if the token fails. The result replaces
        // the login state, so a failed check logs the connection out.
        bool ok = haveToken && m_Tokens.Check(conn->m_sToken);
        if (!ok && haveMd5)
            ok = CheckPasswordMD5(std::string(md5->as_string()), true, nullptr, nullptr, conn->IsLoopbackPeer());
        conn->m_bLoggedIn = ok;
    }
    else if (!conn->m_bLoggedIn && !isLogin && !Is(command, "bigscreen_serverall") &&
             !Is(command, "bigscreen_serverinfo"))
    {
        replyCommand = "notfindpasswordmd5";
        status = 6;
        return finish();
    }

    // 4. Arguments.
    const json::value* para1 = para.if_contains("para1");
    // The server id is only echoed back in the reply. A double is truncated toward zero by the
    // cast.
    if (const json::value* id = para.if_contains("serverid"); id && id->is_number())
    {
        if (id->is_int64())
            serverId = static_cast<int32_t>(id->as_int64());
        else if (id->is_uint64())
            serverId = static_cast<int32_t>(id->as_uint64());
        else
            serverId = static_cast<int32_t>(id->as_double());
    }

    // 5./6. Dispatch: the gates, the para1 form, the handler and its rule.
    const basic_api::Command* entry = basic_api::Find(command);
    // An unknown name is treated as Core, so the login gate and the offline gate are applied
    // before it gets status 4.
    const basic_api::Gate gate = entry ? entry->gate : basic_api::Gate::Core;
    if (gate != basic_api::Gate::Open && !conn->m_bLoggedIn)
    {
        replyCommand = "notlogin";
        status = 7;
        return finish();
    }
    // A counted reference: the core stays whole while this command runs,
    // even when it is stopped and detached meanwhile.
    const std::shared_ptr<CiSCSIServer> core = AttachedCore();
    if (gate == basic_api::Gate::Core && !core)
    {
        replyCommand = "serveroffline";
        status = 9;
        return finish();
    }
    if (!entry)
    {
        replyCommand = "unknowcommand";
        status = 4;
        return finish();
    }
    // A para1 that does not match the entry's form gives status 3. changepwd reports that failure
    // under admineditresponse.
    if (!basic_api::FormMet(entry->form, para1))
    {
        if (Is(command, "changepwd"))
            replyCommand = "admineditresponse";
        status = 3;
        return finish();
    }
    // The handler writes its members straight into reply and may change the reply name through the
    // Call.
    basic_api::Call call{*this, *conn, core, para1, reply, replyCommand};
    const int result = entry->run(call);
    replyCommand = call.replyCommand;
    bool notice = false;
    // Plain and Class count a non-zero result as success (status 0). Change maps the manager's
    // code, so result 2 gives status 21. The Fixed rules pass the result through. Class, Change
    // and FixedNotice raise the notice only on status 0.
    switch (entry->rule)
    {
    case basic_api::Rule::Plain:
        status = result != 0 ? 0 : 1;
        break;
    case basic_api::Rule::Class:
        status = result != 0 ? 0 : 1;
        notice = status == 0;
        break;
    case basic_api::Rule::Change:
        status = result == 0 ? 0 : 19 + result;
        notice = status == 0;
        break;
    case basic_api::Rule::Fixed:
        status = result;
        break;
    case basic_api::Rule::FixedNotice:
        status = result;
        notice = status == 0;
        break;
    }
    // The reply is finished before the notice is sent, so the event carries the same command,
    // status and message members.
    std::string text = finish();
    // 9. The other browsers get the finished reply; the requester's own
    // event stream is skipped by its token.
    if (notice)
        m_Server.SendSSEFormat(reply, conn->m_sToken, false);
    return text;
}
