// CiSCSIConnectManager: the registry of the server's client computers. Each
// computer is one CiSCSISession, held once under four indexes (ID, address,
// host name without case, MAC); every contact finds or adds its computer
// here. The registry also owns the iSCSI and client-program listeners with
// their pools of connections not logged in yet, the housekeeping timer
// (provisional computers, multicast states, online statistics), the TSIH
// counter and the hooks to the console, DHCP and TFTP sides.
//
// iSCSIConnectManager.cpp: life, container, hooks, connections not logged in.
// iSCSIConnectManagerMatch.cpp: the matching of each contact, new IDs,
// addresses and names.
// iSCSIConnectManagerTime.cpp: housekeeping and the online statistics.
//
// Locks: m_UserMutex (the registry lock) guards the container, m_nNewUsers,
// m_SuperUserDisks and the DHCP range; names ending in an underscore expect
// it held. A session's index keys change only under it. Lock order: the
// registry lock, then a session's lock. The statistics lock, the TSIH lock
// and the two unlogged-connection locks are each taken alone. Nothing here
// calls DHCP or TFTP under the registry lock: their hooks are posted to
// pool B.
#pragma once

#include "OrvaneDiskAPI/foundation/IndexTags.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <rapidjson/document.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDiskAPI/records/UserClass.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/SessionServices.h"
#include "OrvaneDiskAPI/virtualdisk/LunUsers.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"
#include <rapidjson/document.h>
#include <boost/json/value.hpp>
#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/foundation/CaseInsensitive.h"

class CiSCSIServer;
class CiSCSIAcceptor;
class CClientAccept;
struct DHCP_CLIENT_INFO;
struct dhcpinfo_;
struct TFTPCALLBACK;
class CMulticastSender;
class CAdminMsg;
class CMarkup;
struct _multicaststatus;
struct _userstatus;


using SessionPtr = std::shared_ptr<CiSCSISession>;
// Only the ID is unique; equal keys keep the order of insertion.
using SessionSet = boost::multi_index_container<
    SessionPtr,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<SESSION_ID>,
                                           boost::multi_index::member<CiSCSISession, uint32_t, &CiSCSISession::m_nID>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SESSION_IP>,
            boost::multi_index::member<CiSCSISession, uint32_t, &CiSCSISession::m_dwClientIP>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SESSION_NAME>,
            boost::multi_index::member<CiSCSISession, std::wstring, &CiSCSISession::m_sHostname>, CCaseInsensitive>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SESSION_MAC>,
            boost::multi_index::member<CiSCSISession, CMac, &CiSCSISession::m_MacAddress>>>>;


// Status codes of the computer operations beyond the disk manager's (2, 3,
// 6 to 9 are VirDiskStatus_).
enum UserStatus_ : int
{
    ERRORSTATUS_HAVENAME = 4,
    ERRORSTATUS_NOEXISTUSER = 10,
    ERRORSTATUS_HAVEIP = 13,
    ERRORSTATUS_HAVEMAC = 14,
    ERRORSTATUS_HAVEPERSONDISK = 15,
    ERRORSTATUS_HAVESHAREFOLDER = 16,
    ERRORSTATUS_SUPERUSER = 17,
};

// What an edit of a computer changed (the mask the edit hooks act on).
enum UserChange_ : uint32_t
{
    USERCHANGE_NAME = 0x00001,
    USERCHANGE_IP = 0x00002,
    USERCHANGE_MAC = 0x00004,
    USERCHANGE_SAVEDATA = 0x00008,
    USERCHANGE_PERSONDISK = 0x00010,
    USERCHANGE_SYSTEMDISK = 0x00020,
    USERCHANGE_BOOT = 0x00040,
    USERCHANGE_CONFIRMED = 0x00080,
    USERCHANGE_LOCALKEEP = 0x00200,
    USERCHANGE_PROFILE = 0x00400,
    USERCHANGE_UNRESTORE = 0x00800,
    USERCHANGE_HARDWARE = 0x01000,
    USERCHANGE_TARGETIP = 0x02000,
    USERCHANGE_CLIENTREPORT = 0x04000,
    USERCHANGE_DISKS = 0x08000,
    USERCHANGE_UPDATE = 0x10000,
};

class CiSCSIConnectManager : public CLunUsers
{
public:
    static constexpr int32_t kUnloginLimit = 100;
    static constexpr uint32_t kHousekeepingMs = 30000;
    static constexpr uint32_t kProvisionalMaxAgeMs = 599999;  // removed when older
    static constexpr uint32_t kMulticastMaxAgeMs = 29999;
    static constexpr int kSelfIPCount = 32;
    static constexpr int kMaxPoolThreads = 200;

    using SessionHook = std::function<void(const SessionPtr&)>;
    // The local time of the statistics buckets.
    using LocalTimeSource = std::function<std::tm()>;

    // The listeners run on `ioContext` (the acceptors' service); the
    // housekeeping timer on the next service of the server's pool B.
    CiSCSIConnectManager(CiSCSIServer& server, boost::asio::io_context& ioContext);
    ~CiSCSIConnectManager();
    CiSCSIConnectManager(const CiSCSIConnectManager&) = delete;
    CiSCSIConnectManager& operator=(const CiSCSIConnectManager&) = delete;

    // ---- life
    // Classes, then every computer row; saves the settings when a row was
    // brought up to date; arms the 30 s housekeeping.
    void Load();
    int LoadCallback(const TreeListItemPtr& row, int& changed);
    // Both listeners (a failing one gets no accepts); always 1.
    int Listen();
    // Listeners closed, every session and waiting connection closed, timer
    // and multicast stopped; sessions stay until Unload. 1.
    int Stop();
    void Unload();

    // ---- the container
    int AddSession(const SessionPtr& session);
    // 0, inserting nothing, when the ID is present.
    int AddSession_(const SessionPtr& session);
    // Provisional computers only; counted in m_nNewUsers, no hook.
    int AddNewSession_(const SessionPtr& session);
    // Re-positions the entry whose keys (flags 0x02 address, 0x01 name,
    // 0x04 MAC) were changed in place.
    void UpdateSessionsIndex_(SessionSet::iterator it, uint32_t flags);
    // Finishes the confirmation of a provisional computer (flag 0x80):
    // re-indexed, stored, reported.
    void AfterAddNewUser_(const SessionPtr& session, uint32_t flags, int* added);
    // The first holder of the key; with drop a provisional holder is
    // removed instead (and the result is empty).
    SessionPtr FindByIP_(uint32_t ip, int drop);
    SessionPtr FindByMac_(const CMac& mac, int drop);
    SessionPtr FindByName_(const std::wstring& name, int drop);
    SessionPtr FindOrMakeSession_(const CMac& mac, uint32_t ip, std::wstring& name, bool& isNew);
    SessionPtr GetUser_(uint32_t id);
    SessionPtr GetUser(uint32_t id);
    // Lowest ID from 1 that no entry (provisional ones included) uses.
    int GetComputerNewID_();
    int GetComputerNewID();
    size_t SessionCount();

    // ---- connections not logged in
    // Removes the connection's entry and closes those silent for a minute;
    // 1 when it was there.
    int DelUnloginIscsiConnect(const std::shared_ptr<CiSCSIConnect>& connection);
    int DelUnloginClientConnect(const std::shared_ptr<CClientConnect>& connection);

    // ---- online state and housekeeping
    // Posted by a session when it comes online or goes offline.
    int OnlineUser(const SessionPtr& session, int online);
    // The 30 s tick; 1 (re-arm).
    int OnTime();

    // ---- matching (iSCSIConnectManagerMatch.cpp)
    // 1, 2, ..., 65535, 1, ...: never 0.
    int GetNextTSIH();
    SessionPtr FindAddSessionIscsi(const std::shared_ptr<CiSCSIConnect>& connection);
    SessionPtr FindAddSessionClient(const std::shared_ptr<CClientConnect>& connection, const std::wstring& unused,
                                    const std::wstring& macText, const std::wstring& hostName, int* added,
                                    const std::wstring& ipText);
    SessionPtr FindAddSessionMulticast(uint32_t senderIP, bool registering, const std::wstring* macText,
                                       const std::wstring* hostName);
    // Non-zero when the DHCP server is to answer the computer.
    int FindAddSessionDHCP(DHCP_CLIENT_INFO* info);
    // Boot firmware of this MAC asked for an address: a new boot, so a later
    // firmware login never resumes the write cache of the one before.
    void OnFirmwareDhcp(const CMac& mac);
    SessionPtr FindAddSessionTftp(const TFTPCALLBACK* event, int* added);
    void SetDHCPRange(const dhcpinfo_& info);
    int CheckSelfIP(uint32_t ip) const;
    int GetNewIP_(uint32_t& ip);
    std::wstring GetNewHostname_();
    int CheckHostname_(const std::wstring& name);
    int GetNewIPHostname(int count, std::vector<uint32_t>& ips, std::vector<std::wstring>& names);
    // Whether an initiator name and its login are those of boot firmware.
    static bool IsFirmwareLogin(const CiSCSIConnect& connection);

    // ---- hooks (posted to pool B where they reach DHCP or TFTP)
    using DelBootMenuHook = std::function<void(uint32_t ip)>;
    using ClientStateHook = std::function<void(std::shared_ptr<CMac> mac, int state, std::shared_ptr<CMac> oldMac)>;
    using DelDHCPClientHook = std::function<void(std::shared_ptr<DHCP_CLIENT_INFO>)>;
    // Sets the three DHCP/TFTP hooks (empty ones clear them) while other
    // threads may be copying them.
    void SetNetbootHooks(DelDHCPClientHook delDHCPClient, ClientStateHook clientState, DelBootMenuHook delBootMenu);
    int OnDelBootMenu(uint32_t ip);
    int OnDelDHCPCLient_(const SessionPtr& session);
    void OnChangeClientState(const SessionPtr& session, int state, std::shared_ptr<CMac> oldMac);
    void OnAddUser_(const SessionPtr& session);
    void OnOnlineUser_(const SessionPtr& session);
    void AfterAddUser_(const SessionPtr& session, boost::json::object& notice);
    void AfterEditUser_(const SessionPtr& session, uint32_t flags, const std::wstring& oldMac,
                        boost::json::object& notice);
    // Closes the computer and lets its provisional count go.
    void BeforeDeleteUser_(const SessionPtr& session);

    // ---- administration (iSCSIConnectManagerEdit.cpp)
    // The record is a computer image (_userinfo layout). With a reply the
    // saved row goes there and no notice is pushed; without one the
    // registry pushes the notice itself. Status codes: VirDiskStatus_,
    // UserStatus_.
    int AddUser(std::vector<uint8_t>& record, boost::json::object* reply);
    // saveNow: 1 saves the settings file now, 0 leaves it to the caller.
    int EditUser(std::vector<uint8_t>& record, int saveNow, boost::json::object* reply);
    int DelUser(uint32_t id, boost::json::object* reply);
    // ID 0 resets every computer; 0 when no computer has the ID.
    int ResetUser(uint32_t id);
    int ResetUser_(const SessionPtr& session);
    void BeforeEditUser_(const SessionPtr& session, uint32_t flags);
    // A null notice pushes nothing (the caller answers with the row).
    void AfterEditUser_(const SessionPtr& session, uint32_t flags, const std::wstring& oldMac,
                        boost::json::object* notice);
    void AfterAddUser_(const SessionPtr& session, boost::json::object* notice);
    void OnEditUser_(const SessionPtr& session, boost::json::object* notice);
    // The row as replies and notices carry it: without its secrets.
    static void StripSecrets(boost::json::object& row);

    // ---- disks of computers (iSCSIConnectManagerDisks.cpp); ip in host order
    int MountDisk(uint32_t diskId, uint32_t ip);
    int AddUserForMountDisk(uint32_t diskId, uint32_t ip);
    int UnmountDisk(uint32_t diskId, uint32_t ip, int mode);
    int AddSystemDiskToUser(uint32_t diskId, CiSCSISession* session);
    int ChangeSysDisk(uint32_t oldDiskId, uint32_t newDiskId, const SessionPtr& session);
    // The computer's write-back files deleted under its lock; 1 when every one went.
    int DelWriteBackFile_(CiSCSISession& session);
    void DelLun(uint32_t diskId, bool forget, uint32_t skipComputer) override;
    void OnEditLun(uint32_t diskId) override;
    // At most 30 passes, m_fnLunClosedPause (a second) apart.
    bool CheckLunClosed(std::list<std::shared_ptr<CVirtualDisk>> disks) override;

    // ---- client commands (iSCSIConnectManagerCmd.cpp)
    int ClientCmdUser(std::set<uint32_t> ids, int type, uint64_t param, const std::string& text);
    int ClientCmdUser_(const SessionPtr& session, int type, uint64_t param, const std::string& text,
                       bool& settingsChanged);
    int SendCommandToUser(uint32_t id, int type, uint64_t param, const std::string& text);
    int SendCommandToUser_(const SessionPtr& session, int type, uint64_t param, const std::string& text,
                           bool& settingsChanged);
    int ReSendClientCommandToUser();
    bool RebootSaveUser(uint32_t id);
    bool RebootSaveUsers(const std::set<uint32_t>& ids);
    int VNCComputer(uint32_t id);
    int VNCComputers(const std::string& ids, boost::json::object& reply);
    int VNCComputers(const std::string& ids, rapidjson::Document& reply);

    // ---- bulk and web edits (iSCSIConnectManagerJson.cpp)
    int EditUsers(const std::wstring& xml);
    int EditAllUser(uint32_t kind, uint64_t value, uint32_t classId);
    int AddEditComputers(const boost::json::value& para, boost::json::object& reply, bool add);
    int AddEditComputers(const rapidjson::Value& para, bool add);
    int EditComputersObject(boost::json::value& para, boost::json::object& reply);
    int EditComputersObject(rapidjson::Value& para, rapidjson::MemoryPoolAllocator<>& allocator);
    int DelUserClass(uint32_t classId, std::set<uint32_t>* deletedIds, boost::json::object* reply);
    void OptionSub2UserInfo(const TreeListItemPtr& row, std::vector<uint8_t>& out);
    static void OptionSub2UserClassInfo(const TreeListItemPtr& row, _userclasinfo* out);

    // How long an unmounted computer (mode 0) waits before it is deleted.
    std::chrono::milliseconds m_UnmountDeleteDelay{3000};
    // The pause after each pass of CheckLunClosed that left a disk held;
    // unbound, one second. Never called under the registry lock.
    std::function<void()> m_fnLunClosedPause;

    CiSCSIServer& m_Server;
    // The service the listeners accept on; the core gives it its threads.
    boost::asio::io_context& m_AcceptService;
    CUnloginConnects<CiSCSIConnect> m_UnloginIscsi{kUnloginLimit};
    CUnloginConnects<CClientConnect> m_UnloginClient{kUnloginLimit};
    std::shared_ptr<CiSCSIAcceptor> m_iSCSIAcceptor;
    std::shared_ptr<CClientAccept> m_ClientAcceptor;
    uint16_t m_wTSIH = 0;
    boost::mutex m_TSIHMutex;
    int32_t m_nOnlineUsers = 0;
    int32_t m_nNewUsers = 0;
    std::set<uint32_t> m_LocalUpdateIDs;
    boost::mutex m_StatMutex;
    boost::mutex m_UserMutex;
    uint32_t m_nStatDay = 0;
    uint32_t m_nStatWeek = 0;
    uint32_t m_OnlineToday[24] = {};
    uint32_t m_OnlineYesterday[24] = {};
    uint32_t m_OnlineThisWeek[7] = {};
    uint32_t m_OnlineLastWeek[7] = {};
    SessionSet m_Sessions;
    SessionHook m_fnAddUser;
    SessionHook m_fnEditUser;
    SessionHook m_fnOnlineUser;
    SessionHook m_fnDelUser;
    // The DHCP and TFTP servers' hooks: set through SetNetbootHooks once
    // other threads run, copied under m_HookMutex and called outside it.
    std::mutex m_HookMutex;
    DelBootMenuHook m_fnDelBootMenu;
    ClientStateHook m_fnClientState;
    // Client states reach the DHCP server in the order they were made: a
    // changed MAC's state 5 carries the old state over only before a state 4
    // of the new MAC. Made with the first state, under m_HookMutex.
    using StateStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    std::shared_ptr<StateStrand> m_StateStrand;
    uint32_t m_dwDHCPStart = 0;
    uint32_t m_dwDHCPEnd = 0;
    uint32_t m_dwDHCPMask = 0xFFFFFFFFu;
    uint32_t m_SelfIPs[kSelfIPCount] = {};
    DelDHCPClientHook m_fnDelDHCPClient;
    // Where the class list's change notices go (the web side binds it).
    std::function<void(const boost::json::value& rows, unsigned total, const std::string& response,
                       const std::string& command)>
        m_fnChangeNotice;
    CSessionServices m_Services;
    LocalTimeSource m_fnLocalTime;
    // Whether the multicast sender's socket is open (the sender binds it).
    std::function<bool()> m_fnMulticastOpen;
    std::set<uint32_t> m_SuperUserDisks;

    // ---- boot callbacks of the DHCP and TFTP servers (iSCSIConnectManagerTftp.cpp)
    // The TFTP server's event: non-zero goes on, 0 refuses a request.
    int TftpCallbackFun(TFTPCALLBACK* event);
    // "menu.ipxe" or "newip.ipxe" of the client's computer; empty for no
    // computer or another name.
    std::shared_ptr<std::vector<uint8_t>> TftpMenuCallback(uint32_t serverIP, uint32_t clientIP, int personal,
                                                           const std::wstring& name);
    std::string MakeNewIPScript(const SessionPtr& session);
    // The DHCP server's boot states of the stored computers, by MAC; 1.
    int OnInitDHCPClientState(std::map<CMac, int>& states);
    // What a finished upload calls in the computer administration: the new
    // disk as the computer's system disk (1 done), and the upload
    // permission switched (true when it changed). Unbound, an upload stays
    // a file and the computer keeps its permission.
    std::function<int(uint32_t diskId, CiSCSISession* session)> m_fnAddSystemDiskToUser =
        [this](uint32_t diskId, CiSCSISession* session) { return AddSystemDiskToUser(diskId, session); };
    std::function<bool(uint32_t id, int enable)> m_fnEnableUploadUser = [this](uint32_t id, int enable) {
        return EnableUploadUser(id, enable);
    };
    // ---- multicast push (iSCSIConnectManagerMulticast.cpp)
    // 1 when the socket opened on the interface (host order); 0 when the
    // mode is already on or the sender cannot be made.
    int StartMulticast(uint32_t diskID, uint32_t localIPv4);
    int StopMulticast();
    int MulticastDisk(uint32_t diskID, uint32_t rate, uint32_t param, uint32_t payload, const std::string& text);
    int CancelMulticastDisk(uint32_t diskID);
    int QueryMulticast(_multicaststatus* status);
    // The computers of the disk (all with disk 0) in state `wanted` (6: any
    // state) and the others; 1 when none is other and one matched.
    int CheckMulticastStatus(uint32_t diskID, int wanted, uint32_t& matched, uint32_t& others);
    // A client message the sender does not handle itself.
    int handle_multicast_message(CMulticastSender* sender, const boost::asio::ip::udp::endpoint& from,
                                 const std::shared_ptr<CAdminMsg>& msg);
    static int MultiCmdToStatus(int command);
    // Made by the first StartMulticast, kept for the registry's life.
    std::shared_ptr<CMulticastSender> m_MulticastSender;
    // Where the multicast commands to a computer's client program go (types
    // 12 and 13, under the registry lock); empty: the session's own queue.
    std::function<bool(const SessionPtr&, uint32_t type, uint64_t param, const std::wstring& text)>
        m_fnSendClientCommand;
    bool TellClient_(const SessionPtr& session, uint32_t type, uint64_t param);

    // ---- peer sources of a local update (ClientConnectTransfer.cpp)
    static constexpr size_t kMaxNearestSources = 101;
    // The ";"-joined addresses of the computers the session may copy its
    // image from, by its UpdateP2pMode; `fallback` 1 when it may load from
    // the server instead. The two numbers are not used.
    std::wstring GetUserSourceIPList(const SessionPtr& session, uint32_t unused1, uint64_t unused2, int& fallback);
    // A computer's disk list as XML (message 6); the server core binds it.
    std::function<bool(const SessionPtr&, uint64_t param, CMarkup& xml)> m_fnClientDiskList;

private:
    class CNotices : public CChangeNoticeSink
    {
    public:
        explicit CNotices(CiSCSIConnectManager& owner) : m_Owner(owner) {}
        void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                              const std::string& command) override;

    private:
        CiSCSIConnectManager& m_Owner;
    };

    // A computer made for a contact goes in and into the settings; false
    // (the session closed) when its ID turned out to be taken.
    bool StoreNew_(const SessionPtr& session, int* added);
    bool AutoAdd();
    void HousekeepStats_();
    void CloseListeners_();
    void StopTimer_();
    SessionPtr FindDrop_(SessionPtr found, int drop);
    // The keys an added computer must not share.
    struct RecordKeys
    {
        std::wstring name, ip;
        CMac mac;
        std::wstring personDisk, shareFolder;
    };
    int CheckNewUser_(uint32_t id, const RecordKeys& keys);

    CNotices m_Notices{*this};

public:
    CUserClass m_UserClass;
    // Ticks run under m_TimerMutex, so a stop can disarm the timer safely.
    boost::mutex m_TimerMutex;
    CDeadlineTimer<boost::mutex> m_Timer;

public:
    // ---- super-user disks, upload permission, local-update slots
    // (iSCSIConnectManagerSuper.cpp). m_SuperUserDisks is read and claimed
    // under m_SuperUserMutex, taken alone (after any session lock); the
    // rebuild swaps it under the registry lock and that mutex.
    // True when none of the ';'-separated disks is held in super-user mode 1.
    bool CanAddSuperUser(const std::wstring& diskIDs);
    // The check and the claim of the disks in one step; false (nothing
    // claimed) when another super-user computer holds one of them.
    bool ClaimSuperUserDisks(uint32_t computerID, const std::wstring& diskIDs);
    // Gives back a claim whose computer did not enter mode 1 after all; the
    // caller has held the registry lock since the claim, so no rebuild ran.
    void ReleaseSuperUserDisks(const std::wstring& diskIDs);
    // Rebuilds the set from the computers in mode 1, keeping the claims
    // made while it ran.
    void UpdateSuperUserCount();
    bool EnableUploadUser(uint32_t id, int enable);
    // The caller holds the registry lock.
    bool SwitchUploadUser_(uint32_t id);
    bool SwitchUploadUsers(const std::set<uint32_t>& ids);
    bool CheckLocalUpdateCountLimit(CiSCSISession* session);
    void DelLocalUpateCount(std::shared_ptr<CiSCSISession> session);
    // Whether the disk is in the computer's own system or other-disk list
    // and neither it nor a disk below it is in another computer's.
    bool IsOwnDiskOnly(const SessionPtr& session, uint32_t disk);

    // ---- status rows and lists (iSCSIConnectManagerStatus.cpp)
    using StatusCallback = void (*)(const _userstatus* status, void* context);
    bool GetComputerStatus(boost::json::object& answer, PAGE_SET_QUERY_* query);
    bool GetComputerStatus(rapidjson::Document& answer, PAGE_SET_QUERY_* query);
    bool GetComputerStatus(boost::json::object& answer, const boost::json::value& parameters);
    // The callback gets one reused record per stored computer passing the
    // filter (-1 all, 1 online, 0 offline).
    bool StatusGetUserAll(StatusCallback callback, void* context, int filter);
    bool GetBigScreenAll(boost::json::object& answer);
    // The TFTP transfer of an address: bytes of the last tick, sent and
    // received totals; false when there is none (the TFTP side binds it).
    std::function<bool(uint32_t ip, uint32_t& speed, uint64_t& sent, uint64_t& received)> m_fnTftpTransfer;

    boost::mutex m_SuperUserMutex;

private:
    // Claims made while a rebuild walks the computers.
    std::set<uint32_t> m_SuperUserClaims;
};
