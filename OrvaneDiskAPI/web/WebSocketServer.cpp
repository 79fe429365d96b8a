/*
 * Owns the web side of the server: HTTP, HTTPS and reverse-VNC acceptors, the lists of live
 * connections and relays, and a VNC server waiting for a browser, all guarded by m_WebMutex. Under
 * a separate m_AttachMutex it tracks the attached core, with its notice and job sinks and the
 * admin password. Attach and detach notifications run on the notice strand. It also checks logins,
 * builds the server-info record and fans notices out to event streams.
 */
#include "OrvaneDiskAPI/web/WebSocketServer.h"

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneDiskAPI/web/WebAccept.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketConnect.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/foundation/stringformat.h"

namespace net = boost::asio;
namespace json = boost::json;

CWebSocketServer::CWebSocketServer(CWebServer& server, net::io_context& ioContext, const std::string& docRoot)
    : m_Server(server), m_ioContext(ioContext), m_docRoot(docRoot)
{
    // The VNC acceptor made here does not listen; OnAttached_ replaces it with one that does.
    m_pHttp = std::make_shared<CWebAccept>(server, ioContext, false, docRoot);
    m_pHttps = std::make_shared<CWebAccept>(server, ioContext, true, docRoot);
    m_pVnc = std::make_shared<CVNCAccept>(server, ioContext);
    for (auto* accept : {static_cast<CTcpAccept<CWebConnect>*>(m_pHttp.get()),
                         static_cast<CTcpAccept<CWebConnect>*>(m_pHttps.get())})
        accept->m_ListenAddress = server.m_Setup.listenAddress;
    m_pVnc->m_ListenAddress = server.m_Setup.listenAddress;
}

CWebSocketServer::~CWebSocketServer() = default;

// Clears m_bStopped so start accepts connections again. An HTTPS listen failure is ignored, and
// the result reflects HTTP alone; count is raised to at least 1.
bool CWebSocketServer::Listen(uint16_t httpPort, uint16_t httpsPort, int count, bool https)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    m_bStopped = false;
    if (https && m_pHttps->Listen_(httpsPort))
        m_pHttps->start_accept(std::max(count, 1));
    if (!m_pHttp->Listen_(httpPort))
        return false;
    m_pHttp->start_accept(std::max(count, 1));
    return true;
}

bool CWebSocketServer::Stop()
{
    // The lists are taken under the web lock and closed outside it: closing
    // an acceptor waits for the web thread, which may be waiting for the lock.
    std::list<std::shared_ptr<CWebConnect>> connections;
    std::list<std::shared_ptr<CWebSocketConnect>> relays;
    std::shared_ptr<AsioTcpSocket> waiting;
    std::shared_ptr<CVNCAccept> vnc;
    {
        std::lock_guard<std::mutex> lock(m_WebMutex);
        // Set under the lock before the swap, so any start that follows refuses instead of adding
        // to the emptied list.
        m_bStopped = true;
        connections.swap(m_Connections);
        relays.swap(m_Relays);
        waiting.swap(m_pWaitingVnc);
        vnc = m_pVnc;
    }
    if (vnc)
        vnc->CloseAcceptor();
    m_pHttps->CloseAcceptor();
    m_pHttp->CloseAcceptor();
    if (waiting)
        CloseSocketSafe(waiting->socket());
    // Relay Close marks the relay as reported, so none of them calls back into this server's
    // lists.
    for (auto& relay : relays)
        relay->Close();
    for (auto& conn : connections)
        conn->Close();
    return true;
}

bool CWebSocketServer::start(const std::shared_ptr<CWebConnect>& conn)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    // An accept that completed while Stop ran: Stop has already taken the
    // list, so a connection run now would never be closed, and its timer's
    // callback would keep it alive for good. Never run, it holds nothing
    // but its socket.
    if (m_bStopped)
    {
        CloseSocketSafe(conn->socket());
        return false;
    }
    m_Connections.push_back(conn);
    conn->run();
    return true;
}

void CWebSocketServer::OnClose(const std::shared_ptr<CWebConnect>& conn)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    OnClose_(conn);
}

// The caller holds m_WebMutex; a connection already removed, for example by Stop, is ignored.
void CWebSocketServer::OnClose_(const std::shared_ptr<CWebConnect>& conn)
{
    auto it = std::find(m_Connections.begin(), m_Connections.end(), conn);
    if (it != m_Connections.end())
        m_Connections.erase(it);
}

bool CWebSocketServer::OnOptionsPasswordChanged()
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    // Every issued token dies; connections that are neither logged in nor event streams are kept.
    m_Tokens.Clear();
    for (auto it = m_Connections.begin(); it != m_Connections.end();)
    {
        // An event stream was opened with a token that just died: left
        // open, it would go on telling a logged-out browser every change.
        if ((*it)->m_bLoggedIn || (*it)->m_bSSE)
        {
            (*it)->Close();
            it = m_Connections.erase(it);
        }
        else
            ++it;
    }
    return true;
}

size_t CWebSocketServer::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    return m_Connections.size();
}

size_t CWebSocketServer::RelayCount()
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    return m_Relays.size();
}

// ---- the core

void CWebSocketServer::OniSCSIServerStarted()
{
    {
        std::lock_guard<std::mutex> lock(m_AttachMutex);
        // With no host or no current core, m_pCore becomes null and no sinks are attached.
        m_pCore = m_Server.Host() ? m_Server.Host()->CurrentCore() : nullptr;
        if (m_pCore)
        {
            m_pCore->AttachNoticeSink(&m_Server);
            // A disk job's progress goes to the one listener that asked.
            if (m_pJobGate)
                m_pJobGate->Detach();
            m_pJobGate = std::make_shared<CJobSinkGate>(&m_Server);
            m_pCore->SetJobNoticeSink([gate = m_pJobGate](const boost::json::object& notice,
                                                          const std::string& token) { gate->Call(notice, token); });
        }
    }
    // On the notice strand: in order with the notices it may follow.
    net::post(*m_Server.m_NoticeStrand, [self = shared_from_this()] { self->OnAttached_(); });
}

void CWebSocketServer::OniSCSIServerPreStop()
{
    {
        std::lock_guard<std::mutex> lock(m_AttachMutex);
        const std::shared_ptr<CiSCSIServer> current = m_Server.Host() ? m_Server.Host()->CurrentCore() : nullptr;
        // Detaches only when the stopping core is the attached one, or no core is current; a newer
        // core attached meanwhile is left alone.
        if (m_pCore && (!current || current == m_pCore))
        {
            // Kept so GetAdminPassword still answers while no core is attached.
            m_sSavedPassword = m_pCore->GetOptionUtf8(OPT_Password);
            // Waits for a notice the core's managers are handing over now.
            m_pCore->AttachNoticeSink(nullptr);
            m_pCore->SetJobNoticeSink(nullptr);
            if (m_pJobGate)
                m_pJobGate->Detach();
            m_pCore.reset();
        }
    }
    net::post(*m_Server.m_NoticeStrand, [self = shared_from_this()] { self->OnDetached_(); });
}

void CWebSocketServer::DetachJobSink()
{
    // Copied under the lock and detached outside it, so waiting for in-flight notices never holds
    // m_AttachMutex.
    std::shared_ptr<CJobSinkGate> gate;
    {
        std::lock_guard<std::mutex> lock(m_AttachMutex);
        gate = m_pJobGate;
    }
    if (gate)
        gate->Detach();
}

void CWebSocketServer::CJobSinkGate::Call(const boost::json::object& notice, const std::string& token)
{
    CWebServer* server;
    {
        // The server pointer and the in-flight count change together under m_Mutex, which Detach
        // relies on.
        std::lock_guard<std::mutex> lock(m_Mutex);
        server = m_pServer;
        if (!server)
            return;
        ++m_nInFlight;
    }
    // Sent outside the mutex, so notices are not serialised by the gate.
    server->SendSSEFormat(notice, token, true);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The last call to finish wakes a waiting Detach.
    if (--m_nInFlight == 0)
        m_Idle.notify_all();
}

// Calls that start later find no server, so a steady stream of job notices
// cannot hold the detach up. Never called from inside Call.
void CWebSocketServer::CJobSinkGate::Detach()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_pServer = nullptr;
    m_Idle.wait(lock, [this] { return m_nInFlight == 0; });
}

std::shared_ptr<CiSCSIServer> CWebSocketServer::AttachedCore()
{
    std::lock_guard<std::mutex> lock(m_AttachMutex);
    return m_pCore;
}

void CWebSocketServer::OnAttached_()
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    if (const std::shared_ptr<CiSCSIServer> core = AttachedCore())
    {
        // Out-of-range values fall back: 0 or 70000 both become kDefaultServerVNCPort.
        int64_t port = core->GetOptionVal(OPT_ServerVNCListenPort);
        if (port <= 0 || port > 65535)
            port = kDefaultServerVNCPort;
        if (m_Server.m_Setup.httpPort == 0)
            port = 0;  // tests: any free port
        // A fresh acceptor replaces m_pVnc; with httpPort 0 it binds any free port.
        m_pVnc = std::make_shared<CVNCAccept>(m_Server, m_ioContext);
        m_pVnc->m_ListenAddress = m_Server.m_Setup.listenAddress;
        if (m_pVnc->Listen_(static_cast<uint16_t>(port)))
            m_pVnc->start_accept(1);
    }
    SendServerInfoToSSE();
}

void CWebSocketServer::OnDetached_()
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    // A core may have attached again before this ran on the strand; only when none is attached is
    // the VNC server closed.
    if (!AttachedCore())
        CloseVNCServer();
    SendServerInfoToSSE();
}

// ---- login

std::string CWebSocketServer::GetAdminPassword()
{
    std::lock_guard<std::mutex> lock(m_AttachMutex);
    return m_pCore ? m_pCore->GetOptionUtf8(OPT_Password) : m_sSavedPassword;
}

namespace
{
std::string UpperMd5(const std::string& text)
{
    return MD5(text.data(), static_cast<uint32_t>(text.size())).hex_digest();
}
}  // namespace

// With no admin password, a configured default is compared as text or as its digest; without one,
// only a loopback browser may log in, with an empty text or kEmptyDigest. Otherwise the text is
// compared with the admin password or its MD5 hex. Comparisons use stringicmp, and the out
// parameters get the admin password and its digest, kEmptyDigest when it is empty.
bool CWebSocketServer::CheckPasswordMD5(const std::string& text, bool isDigest, std::string* digest,
                                        std::string* password, bool loopback)
{
    const std::string admin = GetAdminPassword();
    if (password)
        *password = admin;
    if (admin.empty())
    {
        if (digest)
            *digest = kEmptyDigest;
        if (!m_sDefaultPassword.empty())
        {
            // A configured default replaces the empty password altogether.
            if (isDigest)
                return stringicmp(text, UpperMd5(m_sDefaultPassword).c_str()) == 0;
            return stringicmp(text, m_sDefaultPassword.c_str()) == 0;
        }
        // No password at all: only a browser on this machine gets in.
        if (!loopback)
            return false;
        if (isDigest)
            return text.empty() || stringicmp(text, kEmptyDigest) == 0;
        return text.empty();
    }
    const std::string upper = UpperMd5(admin);
    if (digest)
        *digest = upper;
    if (isDigest)
        return stringicmp(text, upper.c_str()) == 0;
    return stringicmp(text, admin.c_str()) == 0;
}

json::object CWebSocketServer::MakeUser(bool role, bool passwordFlag)
{
    json::object user;
    user["id"] = 0;
    user["name"] = "localiscsiserver";
    if (passwordFlag)
    {
        // Neither the password nor its digest leaves the server: the digest
        // would log in as well as the password.
        user["password"] = "";
        user["passwordmd5"] = "";
    }
    if (role)
        user["role"] = "iscsiadmin";
    return user;
}

json::object CWebSocketServer::MakeServerInfo(bool passwordFlag)
{
    // A server-info record is a user record without role, plus the status fields.
    json::object info = MakeUser(false, passwordFlag);
    info["ip"] = "127.0.0.1";
    info["port"] = 9000;
    const std::shared_ptr<CiSCSIServer> core = AttachedCore();
    // 1 while a core is attached, otherwise 3.
    info["online"] = core ? 1 : 3;
    if (m_Server.Host())
        for (auto& [key, value] : m_Server.Host()->StatusFields(core))
            info[key] = value;
    return info;
}

// ---- notices

bool CWebSocketServer::SendSSEFormat_(json::object& notice, const std::string& token, bool onlyMatching)
{
    // The caller holds m_WebMutex; true when at least one connection took the notice.
    bool sent = false;
    for (auto& conn : m_Connections)
        if (conn->SendSSEFormat(notice, token, onlyMatching))
            sent = true;
    return sent;
}

json::object CWebSocketServer::MakeCommandToSSE(const json::value& rows, unsigned total, const std::string& command,
                                                const std::string& request)
{
    json::object notice;
    notice["rows"] = rows;
    notice["total"] = total;
    notice["status"] = 0;
    notice["command"] = command;
    notice["requestcommand"] = request;
    notice["message"] = string_format("success request command : %s", request.c_str());
    notice["serverid"] = 0;
    return notice;
}

void CWebSocketServer::SendServerInfoToSSE()
{
    json::object notice = MakeCommandToSSE(MakeServerInfo(false), 1, "servereditresponse", "serveredit");
    // An empty token with onlyMatching false offers it to every connection; passwordFlag false
    // keeps password keys out.
    SendSSEFormat_(notice, std::string(), false);
}

WebOriginRule CWebSocketServer::OriginRule()
{
    WebOriginRule rule;
    rule.hosts = m_Server.OwnHosts();
    // A configured port of 0 falls back to the port actually bound, as in tests.
    rule.httpPort = m_Server.m_Setup.httpPort ? m_Server.m_Setup.httpPort : m_Server.HttpPort();
    rule.httpsPort = m_Server.m_Setup.httpsPort ? m_Server.m_Setup.httpsPort : m_Server.HttpsPort();
    if (const std::shared_ptr<CiSCSIServer> core = AttachedCore())
        for (const std::string& peer : PeerHosts(core->GetOptionUtf8(OPT_MutilServerIP)))
            rule.hosts.insert(peer);
    return rule;
}
