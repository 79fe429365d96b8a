/*
 * Keeps the registry of computer sessions in a multi-index set (by ID, IP, MAC and name) under
 * m_UserMutex, along with the iSCSI and client listeners and their pools of connections that have
 * not logged in. Load builds a session for each user row in the settings and arms the housekeeping
 * timer. Listen opens both ports. Stop closes the listeners, the sessions, the waiting
 * connections, the timer and the multicast sender, and Unload empties the containers. The
 * underscored container methods expect the caller to hold m_UserMutex, while their plain twins
 * take it themselves. Netboot hooks are swapped under m_HookMutex and copied out before their
 * calls are posted as jobs.
 */
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include <boost/asio/post.hpp>
#include "OrvaneDiskAPI/netboot/MulticastSender.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// The I/O service the job pool names next; the housekeeping timer is built on it.
boost::asio::io_context& NextJobService(CiSCSIServer& server)
{
    return server.GetJobPool()->GetIOService(server.GetJobPool()->GetNextServiceId());
}

// The default behind m_fnLocalTime; localtime_r fills this caller-owned tm rather than a shared
// static one.
std::tm SystemLocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}
}  // namespace

void CiSCSIConnectManager::CNotices::PostChangeNotice(const boost::json::value& rows, unsigned total,
                                                      const std::string& response, const std::string& command)
{
    // A notice is dropped when the owner has no change callback bound.
    if (m_Owner.m_fnChangeNotice)
        m_Owner.m_fnChangeNotice(rows, total, response, command);
}

// Both listeners run on the given io_context and feed their own not-logged-in pools; the timer is
// built here but only Load arms it.
CiSCSIConnectManager::CiSCSIConnectManager(CiSCSIServer& server, boost::asio::io_context& ioContext)
    : m_Server(server),
      m_AcceptService(ioContext),
      m_iSCSIAcceptor(std::make_shared<CiSCSIAcceptor>(server, ioContext, m_UnloginIscsi)),
      m_ClientAcceptor(std::make_shared<CClientAccept>(server, ioContext, m_UnloginClient)),
      m_fnLocalTime(&SystemLocalTime),
      m_UserClass(server.m_Option, m_Notices, 4, OPTSUB_UserClass),
      m_Timer(NextJobService(server), m_TimerMutex)
{
}

CiSCSIConnectManager::~CiSCSIConnectManager()
{
    // Pending accepts hold the listeners; closing ends them without re-arming.
    CloseListeners_();
    Unload();
    // The timer goes last; StopTimer_ clears its callback under m_TimerMutex before cancelling.
    StopTimer_();
}

void CiSCSIConnectManager::CloseListeners_()
{
    // On the listeners' strands: an accept may be re-arming meanwhile. A
    // listener that never opened has nothing to close.
    if (m_iSCSIAcceptor->acceptor())
        m_iSCSIAcceptor->CloseAcceptor();
    if (m_ClientAcceptor->acceptor())
        m_ClientAcceptor->CloseAcceptor();
}

void CiSCSIConnectManager::StopTimer_()
{
    // The callback is cleared under the same mutex the timer was built with, and only then is the
    // pending wait cancelled.
    boost::mutex::scoped_lock lock(m_TimerMutex);
    m_Timer.m_Callback = nullptr;
    m_Timer.Cancel();
}

// ---- life ------------------------------------------------------------------

void CiSCSIConnectManager::Load()
{
    // The user classes are loaded before any session row is read.
    m_UserClass.Load();
    int changed = 0;
    std::vector<TreeListItemPtr> rows;
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        auto [found, table] = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
        if (found && table)
            table->for_each([&](const TreeListItemPtr& row) {
                // Only the row pointers are copied under the settings lock; the sessions are built
                // from them below.
                rows.push_back(row);
                return true;
            });
    }
    // Rows are read outside the settings lock: a session's Save takes it in
    // SaveToOption, and the lock is not recursive.
    for (const TreeListItemPtr& row : rows)
        LoadCallback(row, changed);
    if (changed)
        m_Server.m_Option.Save();

    boost::mutex::scoped_lock timer(m_TimerMutex);
    // A second Load cancels the armed wait first so that only one wait is left pending.
    if (m_Timer.m_bArmed.load())
        m_Timer.Cancel();
    m_Timer.m_Interval = boost::posix_time::milliseconds(kHousekeepingMs);
    // The timer gets whether OnTime returned nonzero.
    m_Timer.m_Callback = [this] { return OnTime() != 0; };
    m_Timer.Restart_timer();
}

// Returns 1 for every row, even a skipped one; changed becomes 1 only when a row was rewritten.
int CiSCSIConnectManager::LoadCallback(const TreeListItemPtr& row, int& changed)
{
    SessionPtr session;
    try
    {
        session = std::make_shared<CiSCSISession>(m_Server);
    }
    catch (const std::exception&)
    {
        return 1;  // the row is skipped
    }
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        session->Load(row);
        // A personal disk written while the server was down: the row takes
        // the file's time and size.
        if (session->m_PersonalDiskStatus.CheckLastWriteTimeOnClose(false))
        {
            session->Save(row);
            changed = 1;
        }
    }
    // When the set refuses the insert, the session is dropped without notice and the row still
    // counts as loaded.
    AddSession(session);
    return 1;
}

int CiSCSIConnectManager::Listen()
{
    const int iscsiPort = static_cast<int>(m_Server.GetOptionVal(OPT_iSCSIPort));
    // A port that fails to open gets no accepts started, and Listen still returns 1 either way.
    if (m_iSCSIAcceptor->Listen_(static_cast<unsigned short>(iscsiPort)))
        m_iSCSIAcceptor->start_accept(20);
    const int clientPort = static_cast<int>(m_Server.GetOptionVal(OPT_ClientPort));
    if (m_ClientAcceptor->Listen_(static_cast<unsigned short>(clientPort)))
        m_ClientAcceptor->start_accept(10);
    return 1;
}

int CiSCSIConnectManager::Stop()
{
    // The listeners close first so that no new connection arrives while the rest is torn down.
    CloseListeners_();
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
        {
            // Lock order is registry then session, the order the session callables expect.
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            session->Close_(false);
        }
    }
    // Closed after the pool's lock is let go: a login takes that lock under
    // its connection's, and a close takes the connection's. The copies keep
    // the connections alive should a sweep take them out meanwhile.
    auto closeWaiting = [](auto& pool) {
        // Shared-pointer copies of the waiting connections, so each one outlives its entry in the
        // pool.
        std::vector<typename std::decay_t<decltype(pool)>::P> waiting;
        {
            boost::mutex::scoped_lock lock(pool.m_mutex);
            for (auto& entry : pool.m_mapConnects)
                waiting.push_back(entry.second);
        }
        for (const auto& connect : waiting)
            connect->Close();
    };
    closeWaiting(m_UnloginIscsi);
    closeWaiting(m_UnloginClient);
    StopTimer_();
    if (m_MulticastSender)
        m_MulticastSender->Stop();
    return 1;
}

void CiSCSIConnectManager::Unload()
{
    {
        // The new-user count is reset together with the set it counts; the user classes and pools
        // are cleared after the lock is released.
        boost::mutex::scoped_lock lock(m_UserMutex);
        m_Sessions.clear();
        m_nNewUsers = 0;
    }
    m_UserClass.clear();
    m_UnloginIscsi.Clear();
    m_UnloginClient.Clear();
}

// ---- the container ---------------------------------------------------------

int CiSCSIConnectManager::AddSession(const SessionPtr& session)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    return AddSession_(session);
}

int CiSCSIConnectManager::AddSession_(const SessionPtr& session)
{
    // A null session or a refused insert returns 0 and fires no add-user callback.
    if (!session || !m_Sessions.insert(session).second)
        return 0;
    OnAddUser_(session);
    return 1;
}

int CiSCSIConnectManager::AddNewSession_(const SessionPtr& session)
{
    // Only provisional sessions (nonzero m_dwProvisionalTick) go in this way; they are counted in
    // m_nNewUsers and fire no add-user callback until AfterAddNewUser_ confirms them.
    if (!session || session->m_dwProvisionalTick == 0 || !m_Sessions.insert(session).second)
        return 0;
    ++m_nNewUsers;
    return 1;
}

void CiSCSIConnectManager::UpdateSessionsIndex_(SessionSet::iterator it, uint32_t flags)
{
    // Nothing is done at the end iterator or when the flags report no key change.
    if (it == m_Sessions.end() || (flags & CiSCSISession::kChangedKeys) == 0)
        return;
    // The keys were changed in place under this lock; an empty modification
    // re-positions the entry in every index that no longer has it in order.
    m_Sessions.modify(it, [](SessionPtr&) {});
}

void CiSCSIConnectManager::AfterAddNewUser_(const SessionPtr& session, uint32_t flags, int* added)
{
    // Nothing happens until the session is confirmed.
    if (!session || (flags & CiSCSISession::kConfirmed) == 0)
        return;
    if (flags & CiSCSISession::kChangedKeys)
        UpdateSessionsIndex_(m_Sessions.find(session->m_nID), flags);
    boost::json::object notice;
    // The add-user callbacks fire only when the save succeeds, but the new-user count drops and
    // *added is set either way.
    if (session->SaveToOption(1, 1, &notice))
    {
        AfterAddUser_(session, notice);
        OnAddUser_(session);
    }
    // The count never goes below zero: with 0 it stays 0.
    if (m_nNewUsers > 0)
        --m_nNewUsers;
    if (added)
        *added = 1;
}

SessionPtr CiSCSIConnectManager::FindDrop_(SessionPtr found, int drop)
{
    // Confirmed sessions (tick 0) are always returned; with drop set, a provisional match is
    // erased by ID after BeforeDeleteUser_, and null is returned.
    if (!found || !drop || found->m_dwProvisionalTick == 0)
        return found;
    BeforeDeleteUser_(found);
    m_Sessions.erase(found->m_nID);
    return nullptr;
}

SessionPtr CiSCSIConnectManager::FindByIP_(uint32_t ip, int drop)
{
    auto& index = m_Sessions.get<SESSION_IP>();
    auto it = index.lower_bound(ip);
    // lower_bound finds the first entry not below ip, so equality is checked before it counts as a
    // match.
    return FindDrop_(it != index.end() && (*it)->m_dwClientIP == ip ? *it : nullptr, drop);
}

SessionPtr CiSCSIConnectManager::FindByMac_(const CMac& mac, int drop)
{
    auto& index = m_Sessions.get<SESSION_MAC>();
    auto it = index.lower_bound(mac);
    return FindDrop_(it != index.end() && (*it)->m_MacAddress == mac ? *it : nullptr, drop);
}

SessionPtr CiSCSIConnectManager::FindByName_(const std::wstring& name, int drop)
{
    auto& index = m_Sessions.get<SESSION_NAME>();
    auto it = index.lower_bound(name);
    // A name matches when wstring2icmp returns 0.
    return FindDrop_(it != index.end() && wstring2icmp((*it)->m_sHostname, name) == 0 ? *it : nullptr, drop);
}

SessionPtr CiSCSIConnectManager::GetUser_(uint32_t id)
{
    auto it = m_Sessions.find(id);
    return it == m_Sessions.end() ? nullptr : *it;
}

SessionPtr CiSCSIConnectManager::GetUser(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    return GetUser_(id);
}

// Example: IDs {1,2,4} give 3, IDs {2,3} give 1 and an empty set gives 1; lower_bound(1u) skips an
// ID of 0.
int CiSCSIConnectManager::GetComputerNewID_()
{
    // IDs are ordered: walk from the first while they run on without a gap.
    uint32_t candidate = 1;
    auto& index = m_Sessions.get<SESSION_ID>();
    for (auto it = index.lower_bound(1u); it != index.end() && (*it)->m_nID == candidate; ++it)
        ++candidate;
    return static_cast<int>(candidate);
}

int CiSCSIConnectManager::GetComputerNewID()
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    return GetComputerNewID_();
}

size_t CiSCSIConnectManager::SessionCount()
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    // The count includes provisional sessions not yet confirmed.
    return m_Sessions.size();
}

// ---- connections not logged in ---------------------------------------------

int CiSCSIConnectManager::DelUnloginIscsiConnect(const std::shared_ptr<CiSCSIConnect>& connection)
{
    return m_UnloginIscsi.Del(connection) ? 1 : 0;
}

int CiSCSIConnectManager::DelUnloginClientConnect(const std::shared_ptr<CClientConnect>& connection)
{
    return m_UnloginClient.Del(connection) ? 1 : 0;
}

// ---- hooks -----------------------------------------------------------------

void CiSCSIConnectManager::SetNetbootHooks(DelDHCPClientHook delDHCPClient, ClientStateHook clientState,
                                           DelBootMenuHook delBootMenu)
{
    // The old hooks are destroyed outside the lock: they hold the servers.
    std::lock_guard<std::mutex> lock(m_HookMutex);
    m_fnDelDHCPClient.swap(delDHCPClient);
    m_fnClientState.swap(clientState);
    m_fnDelBootMenu.swap(delBootMenu);
}

int CiSCSIConnectManager::OnDelBootMenu(uint32_t ip)
{
    DelBootMenuHook fn;
    {
        std::lock_guard<std::mutex> lock(m_HookMutex);
        // The hook is copied under the lock and called from a job, never under m_HookMutex.
        fn = m_fnDelBootMenu;
    }
    if (!fn)
        return 0;
    m_Server.PostJob([fn = std::move(fn), ip] { fn(ip); });
    return 1;
}

int CiSCSIConnectManager::OnDelDHCPCLient_(const SessionPtr& session)
{
    DelDHCPClientHook fn;
    {
        std::lock_guard<std::mutex> lock(m_HookMutex);
        fn = m_fnDelDHCPClient;
    }
    // Returns 0 without posting when no hook is bound or the session is null.
    if (!fn || !session)
        return 0;
    // The MAC, IP and UTF-8 hostname are copied now, so the job does not read the session later.
    auto info = std::make_shared<DHCP_CLIENT_INFO>();
    info->m_Mac = session->m_MacAddress;
    info->m_dwClientIP = session->m_dwClientIP;
    info->m_sHostname = ws2utf8(session->m_sHostname);
    m_Server.PostJob([fn = std::move(fn), info] { fn(info); });
    return 1;
}

void CiSCSIConnectManager::OnChangeClientState(const SessionPtr& session, int state, std::shared_ptr<CMac> oldMac)
{
    ClientStateHook fn;
    std::shared_ptr<StateStrand> strand;
    {
        std::lock_guard<std::mutex> lock(m_HookMutex);
        fn = m_fnClientState;
        // The strand is made the first time a hook is bound; every state change then runs on it
        // one at a time in posting order.
        if (fn && !m_StateStrand)
            m_StateStrand = std::make_shared<StateStrand>(
                boost::asio::make_strand(m_Server.GetJobPool()->GetIOService(m_Server.GetJobPool()->GetNextServiceId())));
        strand = m_StateStrand;
    }
    // An existing strand is kept even when no call is posted.
    if (!fn || !session)
        return;
    auto mac = std::make_shared<CMac>(session->m_MacAddress);
    boost::asio::post(*strand, [fn = std::move(fn), mac, state, oldMac] { fn(mac, state, oldMac); });
}

void CiSCSIConnectManager::OnAddUser_(const SessionPtr& session)
{
    // Add-user notices go only to a bound callback.
    if (m_fnAddUser)
        m_fnAddUser(session);
}

void CiSCSIConnectManager::OnOnlineUser_(const SessionPtr& session)
{
    // Online notices go only to a bound callback.
    if (m_fnOnlineUser)
        m_fnOnlineUser(session);
}
