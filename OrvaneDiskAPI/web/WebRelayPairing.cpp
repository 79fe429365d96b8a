// The command layer's side of the VNC relays: the upgrade's gates (a live
// token in the relay cookie, an allowed Origin, a known computer), the
// pairing of relays with VNC servers that connect back, and the relays'
// close notices.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneDiskAPI/web/WebAccept.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketConnect.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Name of the cookie whose value RelayAllowed_ must find as a live token before a relay is opened.
std::string RelayCookieName();

namespace
{
std::wstring Ep(const tcp::endpoint& endpoint)
{
    return utf82ws(FormatEndpoint(endpoint));
}
// The error code keeps a socket that has already lost its peer from throwing here: the log then
// shows a default-constructed endpoint instead.
std::wstring Remote(const std::shared_ptr<AsioTcpSocket>& socket)
{
    boost::system::error_code ignored;
    return Ep(socket->socket().remote_endpoint(ignored));
}

// Walks the header item by item, split at ';', drops leading spaces, and returns the value of the
// first item that starts with the name followed by '='. For example, "a=1; relay=xyz" with name
// "relay" gives "xyz", and "relayX=1" does not match. With no match, or an item "relay=", the
// result is empty.
std::string CookieValue(const std::string& header, const std::string& name)
{
    size_t from = 0;
    while (from < header.size())
    {
        size_t end = header.find(';', from);
        if (end == std::string::npos)
            end = header.size();
        std::string item = header.substr(from, end - from);
        const size_t first = item.find_first_not_of(' ');
        item = first == std::string::npos ? std::string() : item.substr(first);
        // The size test keeps item[name.size()] inside the item before the '=' is looked at.
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        from = end + 1;
    }
    return std::string();
}
}  // namespace

// True only when a core is attached, the address is IPv4 and the core's connection registry has an
// entry for it. The registry's user mutex is held for the lookup only.
bool CWebSocketServer::KnownComputer_(const net::ip::address& address)
{
    const std::shared_ptr<CiSCSIServer> core = AttachedCore();
    if (!core || !address.is_v4())
        return false;
    CiSCSIConnectManager& registry = core->m_ConnectManager;
    boost::mutex::scoped_lock lock(registry.m_UserMutex);
    return registry.FindByIP_(address.to_v4().to_uint(), 0) != nullptr;
}

// The gates run in order, and the first that fails refuses the relay. The relay cookie's value
// must pass m_Tokens.Check. The Origin must either match the Host after its "://" or pass
// IsAllowedOrigin under OriginRule(). The target address must belong to a known computer.
bool CWebSocketServer::RelayAllowed_(const CWebConnect& conn, const CWebConnect::Request& req,
                                     const net::ip::address_v4& target)
{
    auto field = [&](http::field name) {
        auto it = req.find(name);
        return it == req.end() ? std::string() : std::string(it->value());
    };
    if (!m_Tokens.Check(CookieValue(field(http::field::cookie), RelayCookieName())))
        return false;
    const std::string origin = field(http::field::origin);
    const size_t scheme = origin.find("://");
    const bool sameOrigin = scheme != std::string::npos && origin.substr(scheme + 3) == field(http::field::host);
    if (!sameOrigin && !IsAllowedOrigin(origin, OriginRule()))
        return false;
    return KnownComputer_(target);
}

// Holds m_WebMutex for the whole upgrade, so the relay list and the waiting server cannot change
// under it. Every path returns true, also a refusal, because the connection has been taken over or
// closed either way.
bool CWebSocketServer::toWebSocket(const std::shared_ptr<CWebConnect>& conn, CWebConnect::Request&& req)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    OnClose_(conn);
    // The option's port is used only when it is positive; otherwise kDefaultClientVNCPort is
    // passed to IsWebsockify.
    unsigned defaultPort = kDefaultClientVNCPort;
    if (const std::shared_ptr<CiSCSIServer> core = AttachedCore())
        if (const int64_t port = core->GetOptionVal(OPT_ClientVNCListenPort); port > 0)
            defaultPort = static_cast<unsigned>(port);
    tcp::endpoint wanted;
    // Refusals close without a reply: nothing tells a prober which gate held.
    if (!CWebSocketConnect::IsWebsockify(req, wanted, defaultPort) || !RelayAllowed_(*conn, req, wanted.address().to_v4()))
    {
        conn->Close();
        return true;
    }
    auto relay = std::make_shared<CWebSocketConnect>(*conn, m_Server.m_Setup.relayTick);
    // Once adopted the waiting server belongs to the relay's strand, and the
    // handshake may already run on another web thread: the log text first.
    const bool waited = m_pWaitingVnc != nullptr;
    const std::wstring waitingText = waited ? Remote(m_pWaitingVnc) : std::wstring();
    relay->do_accept(std::move(req), wanted, m_pWaitingVnc);
    // If do_accept emptied m_pWaitingVnc, the relay adopted the waiting server, and only then is
    // the handover logged.
    if (waited && !m_pWaitingVnc)
        ORVANE_LOG(L"CWebSocketServer toWebSocket, last vnc server : " << waitingText << L" is accept by : "
                                                                       << Ep(relay->BrowserEndpoint()) << L"\r\n");
    // Newest first: startVncServer_ walks the list from the front, so a server that connects later
    // is offered to the most recent relay first.
    m_Relays.push_front(relay);
    return true;
}

// Runs for each VNC server connection that comes in. A stopped layer, an unreadable peer address
// or an unknown computer closes the socket and returns false.
bool CWebSocketServer::startVncServer(const std::shared_ptr<AsioTcpSocket>& socket)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    boost::system::error_code ec;
    const tcp::endpoint peer = socket->socket().remote_endpoint(ec);
    // Only a client computer of this server may offer its screen.
    if (m_bStopped || ec || !KnownComputer_(peer.address()))
    {
        CloseSocketSafe(socket->socket());
        return false;
    }
    return startVncServer_(socket);
}

// The caller holds m_WebMutex. Returns true when a relay takes the socket. Otherwise any server
// that was already waiting is closed, so at most one waits, and this socket becomes the waiting
// one.
bool CWebSocketServer::startVncServer_(const std::shared_ptr<AsioTcpSocket>& socket)
{
    // A relay that takes the server reads it on its own strand at once.
    const std::wstring text = Remote(socket);
    for (auto& relay : m_Relays)
        if (relay->do_accept_vncserver(socket))
        {
            ORVANE_LOG(text << L" is accept by : " << Ep(relay->BrowserEndpoint()) << L"\r\n");
            return true;
        }
    CloseVNCServerConnect();
    m_pWaitingVnc = socket;
    ORVANE_LOG(text << L" is waiting for connect.\r\n");
    return false;
}

// Removes the relay from the list. A VNC server it hands back is closed if the layer is stopped,
// offered again or parked if its socket is still open, and otherwise dropped.
void CWebSocketServer::OnCloseWebSocket(const std::shared_ptr<CWebSocketConnect>& relay,
                                        const std::shared_ptr<AsioTcpSocket>& vnc)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    ORVANE_LOG(L"CWebSocketServer OnClose, vnc client deleted, address: " << static_cast<const void*>(relay.get()));
    auto it = std::find(m_Relays.begin(), m_Relays.end(), relay);
    if (it != m_Relays.end())
        m_Relays.erase(it);
    if (vnc && m_bStopped)
    {
        // Stop has taken the lists: nobody would close a server kept now.
        CloseSocketSafe(vnc->socket());
        return;
    }
    if (vnc && vnc->socket().is_open())
    {
        ORVANE_LOG(L"CWebSocketServer OnClose, restore last vnc server: " << Remote(vnc));
        startVncServer_(vnc);
    }
}

// vnc is dereferenced without a check, so it must not be null. Same handback as OnCloseWebSocket,
// but no relay is removed from the list.
void CWebSocketServer::ReturnVncServer(const std::shared_ptr<AsioTcpSocket>& vnc)
{
    std::lock_guard<std::mutex> lock(m_WebMutex);
    if (m_bStopped)
        CloseSocketSafe(vnc->socket());
    else if (vnc->socket().is_open())
        startVncServer_(vnc);
}

// The acceptor closes first, then the waiting server and every relay. The list is cleared only
// after each relay has had its Close.
void CWebSocketServer::CloseVNCServer()
{
    if (m_pVnc)
        m_pVnc->CloseAcceptor();
    CloseVNCServerConnect();
    for (auto& relay : m_Relays)
        relay->Close();
    m_Relays.clear();
}

// Does nothing when no server waits; otherwise closes its socket and forgets it.
void CWebSocketServer::CloseVNCServerConnect()
{
    if (m_pWaitingVnc)
    {
        CloseSocketSafe(m_pWaitingVnc->socket());
        m_pWaitingVnc.reset();
    }
}
