/*
 * Runs the console service. StartListen opens the console port, with retries, and starts one
 * thread that runs the event loop. Each accept there hands the new connection to the connection
 * manager and arms the next accept. Every console message goes through handle_message, which
 * checks the login flag and routes the command to its handler family. The core is started and
 * stopped through the management API, and its status callback runs OnServiceStatusEvents before
 * the new status is stored. StopListen posts handle_stop to that same loop and joins the thread,
 * so it must be called from another thread.
 */
#include "server/console/Server.h"

#include <unistd.h>

#include <chrono>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/ArgumentRecord.h"
#include "OrvaneDll/platform/LocalPeer.h"

// Readers copy the shared pointer first, so a settings object replaced meanwhile stays alive while
// they use it; its fields are read under its own m_Mutex.
std::shared_ptr<COptionMain> g_OptionMain;

// The first pending connection is made here so StartListen can arm an accept at once.
CServer::CServer()
    : m_acceptor(m_ioContext),
      m_ConnectionManager(*this),
      m_pNewConnection(std::make_shared<CConnectionClient>(m_ioContext, m_ConnectionManager)),
      m_ListDiskClass(L"LunClass", L"LunClassSub"),
      m_ListUserClass(L"UserClass", L"UserClassSub"),
      m_ListPersonalClass(L"PersonalClass", L"PersonalClassSub")
{
}

CServer::~CServer()
{
    boost::system::error_code ignored;
    // Closing the acceptor cancels its pending accept before the thread is joined.
    if (m_acceptor.is_open())
        m_acceptor.close(ignored);
    if (m_pThread && m_pThread->joinable())
        m_pThread->join();
    m_pNewConnection.reset();
    // Handlers still queued hold connections that refer to the manager.
    m_ioContext.stop();
}

int CServer::Start()
{
    if (!StartListen())
        return 0;
    // Posted rather than called, so the core starts on the service's thread once the loop runs.
    boost::asio::post(m_ioContext, [this] { StartIscsi(0); });
    return 1;
}

int CServer::Stop()
{
    StopListen();
    // Flag 1, unlike the console's stop command (flag 0), also stops and deletes the web server.
    StopIscsi(1);
    // A handle left from a core that was never stopped through its status.
    CloseAPIHandle();
    return 1;
}

int CServer::StartListen()
{
    // Already listening, or no pending connection to accept into: 0 with nothing changed.
    if (m_acceptor.is_open() || !m_pNewConnection)
        return 0;
    // 3265 is used when no program settings are published; otherwise AdminPort is read under the
    // settings' lock.
    int port = 3265;
    if (std::shared_ptr<COptionMain> option = g_OptionMain)
    {
        boost::mutex::scoped_lock lock(option->m_Mutex);
        if (option->m_pOption)
            port = int(option->m_pOption->GetItemDataVal(OPT_AdminPort));
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::tcp::v4(), uint16_t(port));
    // Each failed step closes the acceptor so the next attempt opens it afresh; attempt n waits n
    // × 100 ms, e.g. attempt 3 waits 300 ms.
    for (int attempt = 1;; ++attempt)
    {
        boost::system::error_code error;
        m_acceptor.open(endpoint.protocol(), error);
        if (!error)
            m_acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
        if (!error)
            m_acceptor.bind(endpoint, error);
        if (!error)
            m_acceptor.listen(kListenBacklog, error);
        if (!error)
            break;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        // The tenth failure sleeps too: 5.5 s in all before giving up.
        std::this_thread::sleep_for(std::chrono::milliseconds(kListenStepMillis * attempt));
        if (attempt == kListenAttempts)
            return 0;
    }
    boost::system::error_code error;
    // Records the port actually bound; if the query fails the default endpoint's port, 0, is
    // stored.
    m_nListenPort = m_acceptor.local_endpoint(error).port();
    // A loop that ran out of work before (an earlier stop) runs again.
    m_ioContext.restart();
    StartAccept();
    // Every accept, read and command handler runs on this thread until the loop runs out of work.
    m_pThread = std::make_shared<std::thread>([this] { accept_thread(); });
    return 1;
}

int CServer::StopListen()
{
    if (!m_acceptor.is_open())
        return 0;
    // Posted so the acceptor and the connections are closed on the loop's own thread, not while
    // its handlers run.
    boost::asio::post(m_ioContext, [this] { handle_stop(); });
    if (m_pThread && m_pThread->joinable())
    {
        // A join from the loop's own thread would wait on itself, so that case throws instead.
        if (m_pThread->get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_pThread->join();
    }
    m_pThread.reset();
    m_nListenPort = 0;
    return 1;
}

void CServer::accept_thread()
{
    ORVANEDISK_InstallThreadExcept();
    m_ioContext.run();
    ORVANEDISK_UninstallThreadExcept();
}

void CServer::StartAccept()
{
    m_acceptor.async_accept(m_pNewConnection->socket(),
                            [this](const boost::system::error_code& error) { handle_accept(error); });
}

void CServer::handle_accept(const boost::system::error_code& error)
{
    if (!error)
    {
        // The accepted connection goes to the manager and a fresh one waits for the next accept.
        m_ConnectionManager.start(m_pNewConnection);
        m_pNewConnection = std::make_shared<CConnectionClient>(m_ioContext, m_ConnectionManager);
    }
    // An accept error only re-arms the accept; after handle_stop the
    // acceptor is closed and the loop runs out of work.
    if (m_acceptor.is_open() && m_pNewConnection)
        StartAccept();
}

void CServer::handle_stop()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    // Before the core is closed: no console hears the statuses of the
    // program's own stop.
    m_ConnectionManager.stop_all();
}

int CServer::StartIscsi(int flag)
{
    // A running core or a failed Init returns 0 before the status callback is installed.
    if (ORVANEDISK_iSCSI_IsStarted())
        return 0;
    if (!ORVANEDISK_iSCSI_Init())
        return 0;
    // Installed before the start: the service sees the start's status 0.
    ORVANEDISK_iSCSI_OnServiceStatusChange(&CServer::onServiceStatusChange_callbackfun, this);
    return ORVANEDISK_iSCSI_Start(flag);
}

int CServer::StopIscsi(int flag)
{
    return ORVANEDISK_iSCSI_Close(flag);
}

int CServer::OnStartIscsiCmd(CConnectionClient* client, int restart)
{
    // A running core returns 0 and no reply is sent.
    if (ORVANEDISK_iSCSI_IsStarted())
        return 0;
    const int started = StartIscsi(1);
    SendResult(client, started ? CONSOLE_RESULT_OK : CONSOLE_RESULT_FAIL,
               restart ? NOTICE_CORE_RESTARTED : NOTICE_CORE_STARTED);
    return started;
}

int CServer::OnStopIscsiCmd()
{
    if (!ORVANEDISK_iSCSI_IsStarted())
        return 0;
    // 0 with no call when no core runs; otherwise the close's result.
    return StopIscsi(0);
}

void CServer::clearall()
{
    // The lock is recursive, so a caller already holding the table lock may call this.
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    m_ListDisk.clear();
    m_ListDiskClass.clear();
    m_ListUser.clear();
    m_ListUserClass.clear();
    m_ListPersonal.clear();
    m_ListPersonalClass.clear();
    m_ListHardDisk.clear();
    m_ServerStatus.clear();
    m_MulticastStatus.clear();
}

void CServer::onServiceStatusChange_callbackfun(int status, void* context)
{
    // A report with a null context is dropped.
    if (context)
        static_cast<CServer*>(context)->onServiceStatusChange(status);
}

void CServer::onServiceStatusChange(int status)
{
    // The events run before the new status is stored, so ServiceStatus still reads the previous
    // status while they run.
    OnServiceStatusEvents(status);
    m_nServiceStatus = status;
}

bool CServer::SendResult(CConnectionClient* client, uint16_t code, uint64_t number)
{
    // A null client returns false with nothing sent; otherwise the send's result.
    return client && client->SendCommand(code, number, 0, 0, 0, nullptr, 0, false);
}

// ---- dispatch ---------------------------------------------------------------

bool CServer::handle_message(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    // Before login, every command except the login returns false, which ends the connection like
    // an unlisted code.
    if (!client->m_nLogin.load() && command != CONSOLE_LOGIN)
        return false;
    switch (command)
    {
    case CONSOLE_LOGIN:
        return OnLogin(client, msg) != 0;
    case CONSOLE_START_CORE:
    case CONSOLE_STOP_CORE:
    case CONSOLE_RESTART_CORE:
        return OnServiceCommand(client, command);
    case CONSOLE_IMAGE_SIZE:
    case CONSOLE_IMAGE_SET_SIZE:
    case CONSOLE_IMAGE_READ:
    case CONSOLE_IMAGE_WRITE:
    case CONSOLE_IMAGE_CLOSE:
        return OnImageCommand(client, msg);
    case CONSOLE_CLIENT_COMMAND:
        return OnClientCommand(msg);
    case CONSOLE_SAVE_DISK:
    case CONSOLE_CANCEL_SAVE:
    case CONSOLE_COMPRESS_DISK:
    case CONSOLE_CANCEL_COMPRESS:
    case CONSOLE_FIX_EDITION:
        return OnJobCommand(client, msg);
    case CONSOLE_EXPORT_SETTINGS:
    case CONSOLE_IMPORT_SETTINGS:
    case CONSOLE_SERVER_STATUS:
        return OnSettingsCommand(client, msg);
    case CONSOLE_IMPORT_SERVER:
        return OnImportServer(client, msg);
    case CONSOLE_MULTICAST_START:
    case CONSOLE_MULTICAST_STOP:
    case CONSOLE_MULTICAST_QUERY:
    case CONSOLE_MULTICAST_DISK:
    case CONSOLE_MULTICAST_CANCEL:
        return OnMulticastCommand(client, msg);
    case CONSOLE_PROFILE_SAVE:
        return OnProfileSave(client, msg);
    case CONSOLE_PROFILE_LOAD:
        return OnProfileLoad(client, msg);
    case CONSOLE_PROFILE_DELETE:
        return OnProfileDelete(client, msg);
    default:
        if (IsRecordCommand(command))
            return OnRecordCommand(client, msg);
        // Unlisted codes, and those whose commands this service does not
        // answer yet, close the connection.
        return false;
    }
}

bool CServer::TrustedLocalPeer(CConnectionClient* client)
{
    boost::system::error_code error;
    // An unreadable endpoint or a socket with no owner found means not trusted; only uid 0 or the
    // daemon's effective uid passes.
    const auto peer = client->socket().remote_endpoint(error);
    if (error)
        return false;
    const auto ours = client->socket().local_endpoint(error);
    if (error)
        return false;
    const std::optional<uint32_t> uid = LocalPeerUid(peer, ours);
    return uid && (*uid == 0 || *uid == uint32_t(geteuid()));
}

int CServer::OnLogin(CConnectionClient* client, CMessage& msg)
{
    // Param 1 is echoed back in the reply; a param 2 above 5 refuses the login on both paths.
    const uint64_t p1 = LoadBE64(&msg.m_Head[msg_head::kParam1]);
    const uint64_t p2 = LoadBE64(&msg.m_Head[msg_head::kParam2]);
    int login = 0;
    boost::system::error_code error;
    const auto peer = client->socket().remote_endpoint(error);
    if (!error)
    {
        const bool loopback = peer.address().is_v4() && peer.address().to_v4() == boost::asio::ip::address_v4::loopback();
        // Only a console of root or of the daemon's own user is taken on
        // trust; any other local user proves the password like a remote one.
        if (loopback && TrustedLocalPeer(client))
            login = p2 <= 5 ? 1 : 0;
        else
        {
            const CListDataCommon item = ArgumentRecord(msg);
            std::wstring password;
            if (std::shared_ptr<COptionMain> option = g_OptionMain)
            {
                boost::mutex::scoped_lock lock(option->m_Mutex);
                if (option->m_pOption)
                    password = option->m_pOption->GetItemData(OPT_Password);
            }
            // An empty configured password refuses every password login; the record's first string
            // must equal it whole.
            if (!password.empty() && item.GetItemData(CListDataCommon::kString1) == password)
                login = p2 <= 5 ? 1 : 0;
        }
    }
    // Stored even when 0, so a failed login drops an earlier login on this connection.
    client->m_nLogin = uint32_t(login);
    // The reply's param 2 is 1 for a login and 0 for a refusal.
    client->SendCommand(CONSOLE_LOGIN, p1, login ? 1 : 0, 0, 0, nullptr, 0, false);
    return login;
}
