// CWebSocketServer: the web command layer. It holds the HTTP, HTTPS and
// reverse VNC listeners, the lists of open connections and VNC relays, the
// attachment to the running core, the login check and tokens, the fan-out
// of change notices to the event streams and the pairing of browser relays
// with VNC servers that connect back.
//
// Two locks. The web lock guards the lists, the VNC state and every web
// command from start to reply; it is not recursive, and work that needs it
// while it is held is posted to the web I/O thread. The attach lock guards
// only the core reference and the saved password: the core reports status
// 1 and 2 (2 with its core lock held) taking the attach lock alone and posts
// the list work, so a core stop never waits for a web command that in turn
// waits for the core lock. A web command holds a counted reference to the
// core it runs against.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDiskAPI/web/WebOrigins.h"
#include "OrvaneDiskAPI/web/WebTokens.h"
#include "OrvaneDll/message/AsioTcpSocket.h"

class CiSCSIServer;
class CWebServer;
class CWebAccept;
class CVNCAccept;
class CWebSocketConnect;

class CWebSocketServer : public std::enable_shared_from_this<CWebSocketServer>
{
public:
    static constexpr const char* kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";
    static constexpr uint16_t kDefaultClientVNCPort = 5900;
    static constexpr uint16_t kDefaultServerVNCPort = 5500;

    CWebSocketServer(CWebServer& server, boost::asio::io_context& ioContext, const std::string& docRoot);
    ~CWebSocketServer();

    // ---- listeners and connections (web lock)
    bool Listen(uint16_t httpPort, uint16_t httpsPort, int count, bool https);
    bool Stop();
    bool start(const std::shared_ptr<CWebConnect>& conn);
    void OnClose(const std::shared_ptr<CWebConnect>& conn);
    void OnClose_(const std::shared_ptr<CWebConnect>& conn);
    // Every logged-in connection closed and every token dropped.
    bool OnOptionsPasswordChanged();
    size_t ConnectionCount();
    size_t RelayCount();

    // ---- the core (attach lock; the list work is posted)
    void OniSCSIServerStarted();
    void OniSCSIServerPreStop();
    std::shared_ptr<CiSCSIServer> AttachedCore();
    // Off the job sink for good: returns once no job thread is inside it.
    void DetachJobSink();
    // The core's side of the attachment, on the web thread under the web lock.
    void OnAttached_();
    void OnDetached_();

    // ---- login (callers hold the web lock)
    std::string GetAdminPassword();
    // isDigest: text is an MD5 digest. loopback: the request came from a
    // loopback peer (an empty password counts only from there).
    bool CheckPasswordMD5(const std::string& text, bool isDigest, std::string* digest, std::string* password,
                          bool loopback);
    boost::json::object MakeUser(bool role, bool passwordFlag);
    boost::json::object MakeServerInfo(bool passwordFlag);
    CWebTokens m_Tokens;
    // No built-in value: read from the web settings file.
    std::string m_sDefaultPassword;

    // ---- notices
    bool SendSSEFormat_(boost::json::object& notice, const std::string& token, bool onlyMatching);
    static boost::json::object MakeCommandToSSE(const boost::json::value& rows, unsigned total,
                                                const std::string& command, const std::string& request);
    void SendServerInfoToSSE();
    // Origins whose pages may read the replies: own addresses, loopback and
    // the attached core's peer servers.
    WebOriginRule OriginRule();

    // ---- relays (web lock)
    bool toWebSocket(const std::shared_ptr<CWebConnect>& conn, CWebConnect::Request&& req);
    bool startVncServer(const std::shared_ptr<AsioTcpSocket>& socket);
    bool startVncServer_(const std::shared_ptr<AsioTcpSocket>& socket);
    void OnCloseWebSocket(const std::shared_ptr<CWebSocketConnect>& relay, const std::shared_ptr<AsioTcpSocket>& vnc);
    // A server a relay was offered but could no longer take goes back to wait.
    void ReturnVncServer(const std::shared_ptr<AsioTcpSocket>& vnc);
    void CloseVNCServer();
    void CloseVNCServerConnect();
    // The relay's cookie and origin gates and the known-computer rule.
    bool RelayAllowed_(const CWebConnect& conn, const CWebConnect::Request& req, const boost::asio::ip::address_v4& target);
    bool KnownComputer_(const boost::asio::ip::address& address);

    // ---- the /basic-api/ command frame (takes the web lock)
    std::string ExeCommandJson(CWebConnect* conn, std::string command, const std::string& body);
    // ---- the /command.json set (WebCommandSet.cpp; takes the web lock)
    std::string ExeCommand(CWebConnect* conn, std::string command, const std::string& body);
    int ExeCoreCommand_(CiSCSIServer& core, const std::string& command, rapidjson::Value* para1,
                        rapidjson::Document& reply, rapidjson::Document& request);
    int SetOptions_(CiSCSIServer& core, const rapidjson::Value& para1, rapidjson::Document& reply);

    CWebServer& m_Server;
    boost::asio::io_context& m_ioContext;
    const std::string& m_docRoot;
    std::mutex m_WebMutex;  // the web lock

private:
    friend class CWebServer;
    // The core's job sink calls through this gate; a detach waits for the
    // calls in flight, so the web server may be freed right after.
    class CJobSinkGate
    {
    public:
        explicit CJobSinkGate(CWebServer* server) : m_pServer(server) {}
        void Call(const boost::json::object& notice, const std::string& token);
        void Detach();

    private:
        std::mutex m_Mutex;
        std::condition_variable m_Idle;
        CWebServer* m_pServer;
        unsigned m_nInFlight = 0;
    };
    std::mutex m_AttachMutex;  // the attach lock: the two below
    std::shared_ptr<CiSCSIServer> m_pCore;
    std::string m_sSavedPassword;
    std::shared_ptr<CJobSinkGate> m_pJobGate;

    std::shared_ptr<CWebAccept> m_pHttp;
    std::shared_ptr<CWebAccept> m_pHttps;
    std::shared_ptr<CVNCAccept> m_pVnc;
    std::shared_ptr<AsioTcpSocket> m_pWaitingVnc;
    std::list<std::shared_ptr<CWebConnect>> m_Connections;
    std::list<std::shared_ptr<CWebSocketConnect>> m_Relays;
    // Set by Stop: a relay's hand-back queued before it finds no list to fill.
    bool m_bStopped = false;
};
