// CWebServer: the top object of the web administration. It owns the web
// I/O thread, the TLS context of the HTTPS listener and the command layer,
// follows the core's service status, carries change notices from any thread
// to the web thread, and lets browsers start and stop the core through the
// management API (IWebCoreHost).
//
// It is each core's change-notice sink from status 1 to status 2; the core's
// relay is detached (waiting for a notice in flight) before this object is
// destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>

#include "OrvaneDiskAPI/api/WebServerLink.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDiskAPI/web/WebCoreHost.h"

class CThreadManager;
class CWebSocketServer;
class CiSCSIServer;

struct WebServerSetup
{
    // web/ (the document root), cert/ and OrvaneWeb.set live here; empty:
    // the running program's folder.
    boost::filesystem::path programFolder;
    uint16_t httpPort = 9000;
    uint16_t httpsPort = 9443;
    boost::asio::ip::address_v4 listenAddress = boost::asio::ip::address_v4::any();
    std::chrono::nanoseconds idle = std::chrono::seconds(60);
    std::chrono::nanoseconds relayTick = std::chrono::seconds(15);
    // This server's own addresses for the origin rule; empty: the adapters'.
    std::function<std::set<std::string>()> ownHosts;
};

class CWebServer final : public IWebServerLink, public CChangeNoticeSink
{
public:
    explicit CWebServer(std::shared_ptr<IWebCoreHost> host, WebServerSetup setup = {});
    ~CWebServer() override;
    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    // IWebServerLink
    bool Start() override;
    void Stop() override;
    void OnServiceStatusChange(int status) override;
    void SetPendingStatusListener(ORVANEDISK_ServiceStatusFn fn, void* context) override;
    void GetPendingStatusListener(ORVANEDISK_ServiceStatusFn& fn, void*& context) const override;
    void OnOptionsPasswordChanged() override;

    // CChangeNoticeSink: the core's notices, as the notice frame.
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override;

    // Posts the push of one notice to the web thread; returns at once.
    bool SendSSEFormat(const boost::json::object& notice, const std::string& token, bool onlyMatching);

    // Posted by the web commands; run on the web thread after the reply.
    int StartiSCSIServer(int arg);
    int StopiSCSIServer();
    int RestartiSCSIServer();

    boost::asio::io_context& IoContext();
    boost::asio::ssl::context& TlsContext() { return m_Tls; }
    bool TlsReady() const { return m_bTlsReady; }
    const std::shared_ptr<CWebSocketServer>& Layer() const { return m_pLayer; }
    const std::shared_ptr<IWebCoreHost>& Host() const { return m_pHost; }
    std::set<std::string> OwnHosts() const;

    const WebServerSetup m_Setup;
    // Where the listeners ended up (the setup's ports, or the ones the
    // system chose for port 0); 0 when closed.
    uint16_t HttpPort() const;
    uint16_t HttpsPort() const;
    uint16_t VncPort() const;

private:
    void SetupTls_(const boost::filesystem::path& certFolder);

    std::shared_ptr<IWebCoreHost> m_pHost;
    mutable std::mutex m_ServerMutex;  // Start and Stop
    int m_nStarted = 0;
    bool m_bThread = false;
    ORVANEDISK_ServiceStatusFn m_fnPending = nullptr;
    void* m_pPendingContext = nullptr;
    std::string m_sKeyPassphrase;
    std::string m_sDocRoot;
    std::set<std::string> m_OwnHosts;
    // Declared before the threads and the layer: the connections' TLS
    // streams use it until they are gone.
    boost::asio::ssl::context m_Tls;
    bool m_bTlsReady = false;
    std::shared_ptr<CThreadManager> m_pThreads;
    std::shared_ptr<CWebSocketServer> m_pLayer;
    // The web service runs on more than one thread: notices go out through
    // one strand so that every stream gets them in the order they were posted.
    std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> m_NoticeStrand;

    friend class CWebSocketServer;
};

// The factory the management API installs: a web server over the host of
// SetWebCoreHost; null when it cannot be made.
IWebServerLink* MakeWebServer();
