/*
 * Builds and runs the web administration. MakeWebServer makes a CWebServer over the process-wide
 * host slot. The constructor sets the document root, settings, own addresses, the I/O thread
 * manager, the command layer and the notice strand, then TLS. Start runs the I/O thread once and
 * opens the listeners, and Stop closes them. Destruction detaches from the core, stops, drains the
 * I/O context and joins the thread. Notices from any thread are posted to one strand and pushed
 * under the layer's m_WebMutex.
 */
#include "OrvaneDiskAPI/web/WebServer.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/foundation/ThreadManager.h"
#include "OrvaneDiskAPI/web/WebSettings.h"
#include "OrvaneDiskAPI/web/WebAccept.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDiskAPI/web/WebTls.h"
#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace net = boost::asio;

namespace
{
// Guards g_pHost between SetWebCoreHost and GetWebCoreHost, which may run on any threads.
std::mutex g_HostMutex;
std::shared_ptr<IWebCoreHost> g_pHost;

// The valid adapters' addresses: the default own hosts for the origin rule and the TLS files.
std::set<std::string> AdapterHosts()
{
    std::set<std::string> hosts;
    CAdapterInfo adapters;
    adapters.Init();
    for (const AdapterNetworkPtr& adapter : adapters.GetValidAdapter())
        hosts.insert(adapter->m_IPAddress.String);
    return hosts;
}
}  // namespace

void SetWebCoreHost(std::shared_ptr<IWebCoreHost> host)
{
    std::lock_guard<std::mutex> lock(g_HostMutex);
    g_pHost = std::move(host);
}

std::shared_ptr<IWebCoreHost> GetWebCoreHost()
{
    std::lock_guard<std::mutex> lock(g_HostMutex);
    return g_pHost;
}

// The server keeps the host that is set at this call. A constructor exception is logged and turns
// into null.
IWebServerLink* MakeWebServer()
{
    try
    {
        return new CWebServer(GetWebCoreHost());
    }
    catch (const std::exception& e)
    {
        ORVANE_LOG(L"ERROR!!! the web server could not be made: " << utf82ws(e.what()));
        return nullptr;
    }
}

// A settings file that is absent or refused leaves the passphrase and the default password empty.
// TLS comes last, since it needs m_OwnHosts and the passphrase.
CWebServer::CWebServer(std::shared_ptr<IWebCoreHost> host, WebServerSetup setup)
    : m_Setup(std::move(setup)), m_pHost(std::move(host)), m_Tls(net::ssl::context::tls_server)
{
    const boost::filesystem::path folder = m_Setup.programFolder.empty() ? GetModuleFolder() : m_Setup.programFolder;
    m_sDocRoot = boost::filesystem::absolute(folder / "web").string();
    WebSettings settings;
    std::string why;
    if (!LoadWebSettings(folder / WebSettings::kFileName, settings, why))
        ORVANE_LOG(L"ERROR!!! " << utf82ws(WebSettings::kFileName) << L" not used: " << utf82ws(why));
    m_sKeyPassphrase = settings.keyPassphrase;
    // A setup callback replaces the adapter lookup.
    m_OwnHosts = m_Setup.ownHosts ? m_Setup.ownHosts() : AdapterHosts();
    m_pThreads = std::make_shared<CThreadManager>(1);
    m_pLayer = std::make_shared<CWebSocketServer>(*this, IoContext(), m_sDocRoot);
    m_NoticeStrand.emplace(net::make_strand(IoContext()));
    m_pLayer->m_sDefaultPassword = settings.defaultPassword;
    SetupTls_(folder / "cert");
}

void CWebServer::SetupTls_(const boost::filesystem::path& certFolder)
{
    // A TLS failure costs the HTTPS listener only: HTTP still serves.
    try
    {
        std::string why;
        // A failure to make the files is only logged: loading is still tried with whatever is in
        // the folder.
        if (!web_tls::EnsureFiles(certFolder, m_OwnHosts, m_sKeyPassphrase, why))
            ORVANE_LOG(L"ERROR!!! HTTPS files in " << certFolder.wstring() << L": " << utf82ws(why));
        load_server_certificate(m_Tls, certFolder, m_sKeyPassphrase);
        m_bTlsReady = true;
    }
    catch (const std::exception& e)
    {
        ORVANE_LOG(L"ERROR!!! TLS set-up failed, HTTPS port stays closed: " << utf82ws(e.what()));
        m_bTlsReady = false;
    }
}

CWebServer::~CWebServer()
{
    // The core's relay holds a plain pointer to this sink: off it first,
    // after any notice that is being handed over right now.
    m_pLayer->OniSCSIServerPreStop();
    // Also when another core was attached meanwhile: no job thread may reach
    // this server once it is gone.
    m_pLayer->DetachJobSink();
    Stop();
    // The closes complete their pending accepts, reads and writes with
    // errors on the web thread; a stop before those ran would leave them
    // (and the connections they hold) queued for good.
    if (m_bThread)
        for (int round = 0; round < 3; ++round)
        {
            auto ran = std::make_shared<std::promise<void>>();
            net::post(IoContext(), [ran] { ran->set_value(); });
            if (ran->get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
                break;
        }
    m_pThreads->join_all();
    m_pLayer.reset();
    m_NoticeStrand.reset();  // its state lives in the service being destroyed next
    m_pThreads.reset();
}

net::io_context& CWebServer::IoContext()
{
    return m_pThreads->GetIOService(0);
}

// Starts the I/O thread at most once and keeps it over Stop and Start. m_nStarted is set even when
// Listen fails, so a later Start returns true without listening again.
bool CWebServer::Start()
{
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    if (m_nStarted)
        return true;  // already listening: nothing to open
    if (!m_bThread)
    {
        m_pThreads->StartIOThread();
        m_bThread = true;
    }
    const bool ok = m_pLayer->Listen(m_Setup.httpPort, m_Setup.httpsPort, 4, m_bTlsReady);
    m_nStarted = 1;
    return ok;
}

// Closes the listeners only; the I/O thread runs on until destruction.
void CWebServer::Stop()
{
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    if (!m_nStarted)
        return;
    m_pLayer->Stop();
    m_nStarted = 0;
}

// 1 is the core started, 2 the core about to stop; other values are ignored.
void CWebServer::OnServiceStatusChange(int status)
{
    if (status == 1)
        m_pLayer->OniSCSIServerStarted();
    else if (status == 2)
        m_pLayer->OniSCSIServerPreStop();
}

// Only stored and read back here, under m_ServerMutex.
void CWebServer::SetPendingStatusListener(ORVANEDISK_ServiceStatusFn fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    m_fnPending = fn;
    m_pPendingContext = context;
}

void CWebServer::GetPendingStatusListener(ORVANEDISK_ServiceStatusFn& fn, void*& context) const
{
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    fn = m_fnPending;
    context = m_pPendingContext;
}

void CWebServer::OnOptionsPasswordChanged()
{
    m_pLayer->OnOptionsPasswordChanged();
}

void CWebServer::PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                                  const std::string& command)
{
    SendSSEFormat(CWebSocketServer::MakeCommandToSSE(rows, total, response, command), std::string(), false);
}

// The notice is copied into the task, and the task holds the layer alive until it runs. Always
// returns true, because the push happens later on the strand.
bool CWebServer::SendSSEFormat(const boost::json::object& notice, const std::string& token, bool onlyMatching)
{
    net::post(*m_NoticeStrand, [layer = m_pLayer, notice = boost::json::object(notice), token, onlyMatching]() mutable {
        std::lock_guard<std::mutex> lock(layer->m_WebMutex);
        layer->SendSSEFormat_(notice, token, onlyMatching);
    });
    return true;
}

// Returns 0 without a host or when the core already runs; otherwise the host's result.
int CWebServer::StartiSCSIServer(int)
{
    if (!m_pHost || m_pHost->IsCoreStarted())
        return 0;
    return m_pHost->StartCore();
}

int CWebServer::StopiSCSIServer()
{
    if (!m_pHost || !m_pHost->IsCoreStarted())
        return 0;
    return m_pHost->StopCore();
}

int CWebServer::RestartiSCSIServer()
{
    // Starts again only when the stop returned nonzero, so a core that is not running is not
    // started here.
    return StopiSCSIServer() ? StartiSCSIServer(1) : 0;
}

std::set<std::string> CWebServer::OwnHosts() const
{
    return m_OwnHosts;
}

namespace
{
// 0 when there is no listener, no acceptor, a closed acceptor, or an error reading the local
// endpoint.
template <class Listener>
uint16_t PortOf(const std::shared_ptr<Listener>& listener)
{
    if (!listener || !listener->acceptor() || !listener->acceptor()->is_open())
        return 0;
    boost::system::error_code ec;
    const auto endpoint = listener->acceptor()->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}
}  // namespace

uint16_t CWebServer::HttpPort() const
{
    return PortOf(m_pLayer->m_pHttp);
}

uint16_t CWebServer::HttpsPort() const
{
    return PortOf(m_pLayer->m_pHttps);
}

uint16_t CWebServer::VncPort() const
{
    return PortOf(m_pLayer->m_pVnc);
}
