// /basic-api/ login, dashboard, administrator and service commands: those
// that run before the core gate.
#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

namespace json = boost::json;

std::string RelayCookieName();

namespace basic_api
{
int Login(Call& call)
{
    CWebConnect& conn = call.conn;
    if (!conn.m_bLoggedIn && call.para1 && call.para1->is_object())
    {
        std::string password;
        if (const json::value* p = call.para1->as_object().if_contains("password"); p && p->is_string())
            password = std::string(p->as_string());
        conn.m_bLoggedIn = call.layer.CheckPasswordMD5(password, false, nullptr, nullptr, conn.IsLoopbackPeer());
    }
    call.replyCommand = "loginresponse";
    if (!conn.m_bLoggedIn)
        return 2;
    // A live token of the table, never one made from the digest: that
    // would hand out the digest, which logs in by itself.
    const std::string token = call.layer.m_Tokens.Issue();
    if (token.empty())
        return 1;
    json::object row;
    row["authorities"] = json::array();
    row["details"] = json::object{{"remoteAddress", "127.0.0.1"}, {"sessionId", nullptr}};
    row["authenticated"] = false;
    row["principal"] = "localiscsiserver";
    row["credentials"] = "";
    row["token"] = token;
    row["user"] = call.layer.MakeUser(true, true);
    row["name"] = "localiscsiserver";
    call.reply["rows"] = std::move(row);
    call.reply["total"] = 1;
    // A browser WebSocket sends no custom header: the relay takes the
    // token from this cookie, which page scripts cannot read.
    conn.m_sSetCookie = RelayCookieName() + "=" + token + "; Path=/websockify/; HttpOnly; SameSite=Strict" +
                        (conn.m_bSSL ? "; Secure" : "");
    return 0;
}

int Logout(Call& call)
{
    call.conn.m_bLoggedIn = false;
    call.layer.m_Tokens.Drop(call.conn.m_sToken);
    call.conn.m_sSetCookie = RelayCookieName() + "=; Path=/websockify/; Max-Age=0; HttpOnly; SameSite=Strict";
    return 0;
}

int BigScreenAll(Call& call)
{
    json::object rows;
    rows["serverinfo"] = call.layer.MakeServerInfo(false);
    if (call.core)
    {
        call.core->m_ConnectManager.GetBigScreenAll(rows);
        call.core->m_Option.GetBigScreenAll(rows);
    }
    const size_t members = rows.size();
    call.reply["rows"] = std::move(rows);
    call.reply["total"] = static_cast<uint64_t>(members);
    return 0;
}

int BigScreenInfo(Call& call)
{
    call.reply["rows"] = call.layer.MakeServerInfo(false);
    call.reply["total"] = 1;
    return 0;
}

int AdminInfo(Call& call)
{
    call.reply["rows"] = call.layer.MakeUser(true, true);
    call.reply["total"] = 1;
    return 0;
}

int AdminInfoAll(Call& call)
{
    call.reply["rows"] = json::array{call.layer.MakeUser(true, true)};
    call.reply["total"] = 1;
    return 0;
}

int ServerInfo(Call& call)
{
    call.reply["rows"] = json::array{call.layer.MakeServerInfo(true)};
    call.reply["total"] = 1;
    return 0;
}

namespace
{
enum class ServiceChange
{
    Start,
    Stop,
    Restart
};

// Posted: the core's start and stop report to the command layer, which
// needs the web lock this command holds.
int PostServiceChange(Call& call, ServiceChange change)
{
    CWebServer* server = &call.layer.m_Server;
    if (!server->Host())
        return 1;
    const bool started = server->Host()->IsCoreStarted();
    if (started == (change == ServiceChange::Start))
        return 1;
    boost::asio::post(call.layer.m_ioContext, [server, change] {
        if (change == ServiceChange::Start)
            server->StartiSCSIServer(0);
        else if (change == ServiceChange::Stop)
            server->StopiSCSIServer();
        else
            server->RestartiSCSIServer();
    });
    return 0;
}
}  // namespace

int StartService(Call& call)
{
    return PostServiceChange(call, ServiceChange::Start);
}

int StopService(Call& call)
{
    return PostServiceChange(call, ServiceChange::Stop);
}

int RestartService(Call& call)
{
    return PostServiceChange(call, ServiceChange::Restart);
}
}  // namespace basic_api
