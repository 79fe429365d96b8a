// CWebSocketServer::ExeCommandJson: the frame of every /basic-api/ command.
// Parse, name, login state, gates, handler, status and message, reply
// completion. The command table proper is not here yet: login and logout
// are; every other name passes the gates and is answered as unknown.
#include <algorithm>
#include <cctype>
#include <ctime>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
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
    replyCommand = Lower(command) + "response";

    // 3. Login state: a live token, else the administrator digest.
    const bool isLogin = Is(command, "login");
    const json::value* md5 = para.if_contains("passwordmd5");
    const bool haveMd5 = md5 && md5->is_string();
    const bool haveToken = conn->m_sToken.size() >= CWebTokens::kKeyChars;
    if (conn->m_bLoggedIn && !isLogin)
    {
    }
    else if (haveToken || haveMd5)
    {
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
    if (const json::value* id = para.if_contains("serverid"); id && id->is_number())
    {
        if (id->is_int64())
            serverId = static_cast<int32_t>(id->as_int64());
        else if (id->is_uint64())
            serverId = static_cast<int32_t>(id->as_uint64());
        else
            serverId = static_cast<int32_t>(id->as_double());
    }

    // 5./6. Dispatch.
    if (isLogin)
    {
        if (!conn->m_bLoggedIn && para1 && para1->is_object())
        {
            std::string password;
            if (const json::value* p = para1->as_object().if_contains("password"); p && p->is_string())
                password = std::string(p->as_string());
            conn->m_bLoggedIn = CheckPasswordMD5(password, false, nullptr, nullptr, conn->IsLoopbackPeer());
        }
        replyCommand = "loginresponse";
        if (!conn->m_bLoggedIn)
        {
            status = 2;
            return finish();
        }
        const std::string token = m_Tokens.Issue();
        if (token.empty())
        {
            status = 1;
            return finish();
        }
        json::object row;
        row["authorities"] = json::array();
        row["details"] = json::object{{"remoteAddress", "127.0.0.1"}, {"sessionId", nullptr}};
        row["authenticated"] = false;
        row["principal"] = "localiscsiserver";
        row["credentials"] = "";
        row["token"] = token;
        row["user"] = MakeUser(true, true);
        row["name"] = "localiscsiserver";
        reply["rows"] = std::move(row);
        reply["total"] = 1;
        // A browser WebSocket sends no custom header: the relay takes the
        // token from this cookie, which page scripts cannot read.
        conn->m_sSetCookie = std::string(kRelayCookie) + "=" + token +
                             "; Path=/websockify/; HttpOnly; SameSite=Strict" + (conn->m_bSSL ? "; Secure" : "");
        status = 0;
        return finish();
    }
    if (Is(command, "logout"))
    {
        conn->m_bLoggedIn = false;
        m_Tokens.Drop(conn->m_sToken);
        conn->m_sSetCookie = std::string(kRelayCookie) + "=; Path=/websockify/; Max-Age=0; HttpOnly; SameSite=Strict";
        replyCommand = "logoutresponse";
        status = 0;
        return finish();
    }
    const bool bigscreen = Is(command, "bigscreen_serverall") || Is(command, "bigscreen_serverinfo");
    if (!bigscreen && !conn->m_bLoggedIn)
    {
        replyCommand = "notlogin";
        status = 7;
        return finish();
    }
    static const char* const kBeforeCoreGate[] = {"admininfo", "admininfoall", "serverinfoall", "serverinfo",
                                                  "serverstatusall", "startiscsi", "stopiscsi", "restartiscsi"};
    const bool beforeCoreGate =
        bigscreen || std::any_of(std::begin(kBeforeCoreGate), std::end(kBeforeCoreGate),
                                 [&](const char* name) { return Is(command, name); });
    // A counted reference: the core stays whole while this command runs,
    // even when it is stopped and detached meanwhile.
    const std::shared_ptr<CiSCSIServer> core = AttachedCore();
    if (!beforeCoreGate && !core)
    {
        replyCommand = "serveroffline";
        status = 9;
        return finish();
    }
    (void)para1;
    replyCommand = "unknowcommand";
    status = 4;
    return finish();
}
