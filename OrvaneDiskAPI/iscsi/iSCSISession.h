// CiSCSISession: the state of one client computer at the target. The
// registry holds exactly one per computer, indexed by ID, address, host name
// and MAC; every contact (iSCSI, client program, DHCP, TFTP, multicast)
// reaches the computer through it.
//
// iSCSISession.cpp: the routing of SCSI commands to the logical units.
// iSCSISessionRecord.cpp: the record, its settings row, the computer image
// and the DHCP client record.
// iSCSISessionOnline.cpp: the connection slots, the login rules and the
// online state of the four channels.
//
// m_Mutex is the session lock. The public channel operations take it
// themselves; names ending in an underscore, CheckNewIPPC and
// CheckConnectLogin expect it held; the record operations take no lock
// (their callers hold it or own a session not yet in the registry).
// Lock order: a connection's mutex, then the registry lock, then this one,
// then the settings lock. Work that must not run under this lock (registry
// hooks, connection closes) is posted to pool B.
#pragma once

#include <boost/json/object.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/records/DelayReboot.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"

#include <boost/json/array.hpp>
#include <rapidjson/document.h>

class CiSCSIServer;
class CiSCSIConnect;
class CiSCSIPDU;
class CClientConnect;
class CVirtualDisk;
class CSCSILunManager;
struct DHCP_CLIENT_INFO;
struct lun_open_para_;
struct _userstatus;
class CAdminMsg;

// What the session hands its SCSI commands to: the computer's logical units.
class CSCSICommandSink
{
public:
    virtual ~CSCSICommandSink() = default;
    // One SCSI Command or Data-Out: 1 handled (answered or waiting for more
    // data), 0 failure (the connection then closes).
    virtual int ProcessSCSIcmd(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu) = 0;
};

// A command sent to the client program and not yet acknowledged.
struct CLIENT_COMMAND_
{
    int32_t m_nType = 0;
    uint64_t m_nParam = 0;
    int32_t m_nSendCount = 1;
    std::string m_sText;
};

class CiSCSISession : public std::enable_shared_from_this<CiSCSISession>
{
public:
    // Bits of m_byOnlineFlags.
    static constexpr uint8_t kOnlineIscsi = 0x01, kUploadAllowed = 0x02, kOnlineTftp = 0x04, kOnlineClient = 0x08,
                             kOnlineMulticast = 0x10, kRemoteView = 0x20;
    // Every iSCSI connection dropped and waiting out its retention: the
    // units stay open for a resume, but the computer is shown offline.
    static constexpr uint8_t kIscsiSilent = 0x40;
    static constexpr uint8_t kOnlineChannels = kOnlineIscsi | kOnlineTftp | kOnlineClient | kOnlineMulticast;
    // Bits of m_byEventFlags.
    static constexpr uint8_t kEventRefuseLogin = 0x01, kEventRestartSeen = 0x02, kEventBooting = 0x04,
                             kEventLocalUpdate = 0x08, kEventSaveRestorePoint = 0x10,
                             kEventRefusePersonal = 0x20;
    // What a login changed (the registry re-indexes by the first three).
    static constexpr uint32_t kChangedName = 0x01, kChangedIP = 0x02, kChangedMac = 0x04, kChangedKeys = 0x07,
                              kConfirmed = 0x80;

    explicit CiSCSISession(CiSCSIServer& server);
    ~CiSCSISession();
    CiSCSISession(const CiSCSISession&) = delete;
    CiSCSISession& operator=(const CiSCSISession&) = delete;

    // ---- SCSI commands (iSCSISession.cpp)
    // A SCSI Command or Data-Out received on the connection in slot `index`;
    // held under the session lock for the whole command. 0 (logged) when the
    // slot does not hold that connection or no unit takes the command.
    int ProcessSCSIcmd(uint32_t index, CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);

    // ---- the record (iSCSISessionRecord.cpp)
    void Load(const TreeListItemPtr& item);
    void Save(const TreeListItemPtr& item);
    // Into the computer table, as a new row or into its own; the settings
    // file is saved with saveFile. False when the table is missing, refuses
    // the row, the row has vanished, or the file cannot be written.
    bool SaveToOption(int addNew, int saveFile, boost::json::object* out);
    // The computer image; false (and a log entry) when it cannot be built
    // within its 16-bit offsets.
    bool SetUserInfo(std::vector<uint8_t>& image);
    // Takes an edited computer image of `received` bytes; false, changing
    // nothing, for a missing or malformed image. A non-null path replaces the
    // image's personal-disk path.
    bool GetFromUserInfo(const uint8_t* image, size_t received, const wchar_t* personalDiskPath);
    bool CompareUserProfileFromUserInfo(const uint8_t* image, size_t received);
    // True when a boot-relevant field of the image differs.
    bool CheckUserInfoChange(const uint8_t* image, size_t received);
    void AddFromDHCP(uint32_t id, const std::wstring& hostName, const CMac& mac, uint32_t ip, int provisional);
    void SetDHCPpara(DHCP_CLIENT_INFO* info);
    std::set<uint32_t> GetSystemIDset() const;
    uint32_t GetSystemIDFirst() const;
    void UpdateOnlineTime(int online);
    // Two or more of the computer's system disks are open.
    int IsBootMenu() const;
    // Any channel up, a silent iSCSI channel included: its units are open.
    bool IsOnline() const { return (m_byOnlineFlags & kOnlineChannels) != 0; }
    // What status views and the online count show: a silent iSCSI channel
    // does not count.
    bool IsShownOnline() const { return ShownOnline(m_byOnlineFlags); }
    // The same for a copy of the flags, taken once: the job pool changes
    // them meanwhile.
    static bool ShownOnline(uint8_t flags)
    {
        const uint8_t silent = (flags & kIscsiSilent) ? kOnlineIscsi : 0;
        return (flags & kOnlineChannels & ~silent) != 0;
    }
    bool IsProvisional() const { return m_dwProvisionalTick != 0; }

    // ---- connections and online state (iSCSISessionOnline.cpp)
    // `resumed`, when given: whether the login resumes dropped connections of
    // the same firmware (see OniSCSIOnline_), decided under the lock that
    // takes the slot, before it is taken.
    bool AddiSCSIConnect(const std::shared_ptr<CiSCSIConnect>& connection, const std::wstring& hostName,
                         const CMac& mac, uint32_t ip, uint32_t& changeFlags, bool* resumed = nullptr);
    bool AddClientConnect(const std::shared_ptr<CClientConnect>& connection, uint32_t ip,
                          const std::wstring& hostName, const CMac& mac, uint32_t& changeFlags);
    // Empties the connection's slot; false for an index out of range or a
    // slot held by another connection. The last one leaving takes the
    // channel offline.
    bool DeliSCSIConnect(uint32_t index, CiSCSIConnect* connection);
    // A connection dropped and now waits out its retention; the last live
    // one dropping shows the computer offline at once (its units stay).
    void OniSCSIDropped();
    bool DelClientConnect(uint32_t index, CClientConnect* connection);
    void OnClientOnline(int online);
    void OnTftpOnline(int online);
    void SetMulticastStatus(uint8_t state);
    void Close(bool keepClient);

    // `resumed`: a firmware login onto connections of the same firmware that
    // dropped and wait out their retention (iPXE reopening its disk after a
    // silence), not a new boot: the units stay as they are.
    void OniSCSIOnline_(int online, int firmwareLogin, bool resumed = false);
    // Shows the computer offline once every connection left in its slots
    // has dropped and waits out its retention.
    void ShowSilentIfAllDropped_();
    bool ResumesDropped_(const CiSCSIConnect& connection, const CMac& mac) const;
    void OnClientOnline_(int online);
    void OnTftpOnline_(int online);
    void OnMulticastOnline_(int online);
    void Close_(bool keepClient);
    // A provisional computer takes the keys of its login (dropping other
    // provisional holders); needs the registry lock too. Always true.
    bool CheckNewIPPC(uint32_t ip, const std::wstring& hostName, const CMac& mac, uint32_t& changeFlags);
    // Whether the computer's boot mode lets this login in.
    bool CheckConnectLogin(const std::shared_ptr<CiSCSIConnect>& connection);

    CiSCSIServer& m_Server;
    // The computer's logical units; plugged in by the logical-unit manager.
    std::shared_ptr<CSCSICommandSink> m_pLunManager;
    uint8_t m_byOnlineFlags = 0;
    uint8_t m_byEventFlags = 0;
    uint8_t m_byWriteBack = 0;
    uint8_t m_byMulticastStatus = 0;
    uint32_t m_dwProvisionalTick = 0;  // monotonic ms of a provisional entry's creation; 0 stored
    uint32_t m_nID = 0;
    uint32_t m_dwClientIP = 0;  // host order
    uint32_t m_nClassID = 0;
    uint32_t m_dwMulticastTick = 0;
    uint64_t m_tLastOffline = 0;
    int64_t m_tLastModify = 0;
    std::wstring m_sHostname;
    std::wstring m_sComment;
    std::wstring m_sSystemDiskIDs;
    std::wstring m_sClientDiskIDs;
    std::wstring m_sRestorePointName;
    boost::mutex m_Mutex;
    std::shared_ptr<CVirtualDisk> m_PersonalDisk;
    // The personal user logged in here; its disk's ID is the user's ID.
    std::shared_ptr<CVirtualDisk> m_PersonalUserDisk;
    ISCSI_PARAMETER_ m_Param;
    CHardwareInfo m_HardwareInfo;
    CHARDWAREINFO_STATUS_ m_HardwareStatus;
    User_Status m_UserStatus;
    VHD_UPDATE_STATUS m_VHDUpdateStatus;
    DELAY_REBOOT_PARA_ m_UpdateDelay{};
    PERSONAL_DISK_STATUS m_PersonalDiskStatus;
    DELAY_REBOOT_PARA_ m_RebootDelay{};
    DELAY_REBOOT_PARA_ m_ShutdownDelay{};
    CMac m_MacAddress;
    std::vector<std::shared_ptr<CiSCSIConnect>> m_iSCSIConnects;
    std::vector<std::shared_ptr<CClientConnect>> m_ClientConnects;
    std::list<CLIENT_COMMAND_> m_ClientCommands;

    // ---- the personal user logged in on this computer (iSCSISessionPersonal.cpp)
    // Attaches the disk of a personal user who logged in here (empty
    // detaches); the caller holds the session lock.
    void SetPersonalDisk(const std::shared_ptr<CVirtualDisk>& disk);

    // ---- the computer's disks and logical units (iSCSISessionLun.cpp)
    // All but DelLun expect the session lock held; DelLun takes it.
    // The units over the server's disks, made on first use; null when a
    // sink of another kind was plugged in.
    std::shared_ptr<CSCSILunManager> LunManager();
    int OpenLunManager(int keep);
    int CloseLunManager(int dropPersonalUser);
    bool OpenPersonalDisk(bool);
    void ClosePersonalDiskOffline();
    // 1 when every write-back file of the computer could be deleted.
    int DelWriteBackFile();
    // 1 when a unit on that disk was closed.
    int DelLun(uint32_t diskID, int updateLists);
    int ChangeSysDisk_(uint32_t oldID, uint32_t newID, int save);
    // Replaces, removes (newID 0 or already listed) or appends (oldID 0) an
    // ID of a ";"-separated list; 1 when the list says what was asked.
    static int ChangeDiskIDs_(uint32_t oldID, uint32_t newID, std::wstring& list);
    int HaveGameDisk();
    // Whether the system disk may get another restore-point level.
    int CheckSystemImageLevel();
    // Automatic saves of this computer's caches posted and not yet ended;
    // no login is let in while there is one. The first sets event bit 0x01
    // unless it was set already, and only then does the last clear it.
    uint32_t m_nPendingSaves = 0;
    bool m_bSaveRefusesLogin = false;

private:
    void FillLunPara_(lun_open_para_& para, bool wholeSystemList);
    void LeaveSaveMode_();
    // The channel bit set or cleared; the registry told when the computer
    // as a whole came online or went offline.
    void SetChannel_(uint8_t bit, int online);
    void AfterChannel_(bool wasOnline);
    void DropPersonalUser_();
    template <class P>
    static uint32_t TakeSlot(std::vector<P>& slots, const P& connection);

public:
    // ---- the client-program side (iSCSISessionClient.cpp)
    // Change flags of the client-side reports, beside the login's.
    static constexpr uint32_t kChangedSuperUser = 0x08, kChangedAddressSettings = 0x40,
                              kChangedHardware = 0x1000, kChangedTarget = 0x2000, kChangedManualUpdate = 0x4000;
    // A command goes out at most this often before it is dropped.
    static constexpr int32_t kMaxCommandSends = 10;

    // A request of the logged-in client program in slot `index`, run by the
    // command processor under the session lock; false (logged) when the
    // slot no longer holds that connection.
    bool handle_message(uint32_t index, CClientConnect* connection, const std::shared_ptr<CAdminMsg>& message);
    // Sends a client command now and keeps it until acknowledged; 0 when no
    // client program took it. Takes the session lock.
    int SendCommandToUser(int type, uint64_t param, const std::string& text);
    int SendCommandToUser_1(int type, bool useLockedSend, uint64_t param, const std::string& text);
    // To every client-program connection in its protocol level's form.
    int SendCommandToUser__(int type, bool useLockedSend, uint64_t param, const std::string& text);
    // Sends the open commands again, dropping those sent ten times.
    bool ReSendAllCommandToUser();
    bool OnClientCommandResponse_(uint16_t code, uint64_t p1, uint64_t p2);
    // Reports of the client program: hardware and boot settings (laterReport
    // 0 for the first after login), address settings, VHD update state.
    bool GetHardwareInfoFromClient_(const std::shared_ptr<CHardwareInfo>& hardware, ISCSI_PARAMETER_* reported,
                                    int laterReport);
    // The client's address settings. The other computers' keys are read, and
    // this one's changed and re-indexed, under the registry lock, which comes
    // before the session lock the caller holds: so the work is posted to pool
    // B, and `done` gets its result there, with no lock held. False (nothing
    // posted, `done` not called) for a report refused at once.
    bool SetIPFromClient(ISCSI_PARAMETER_* reported, std::function<void(bool)> done = {});
    bool OnClientVHDChange(std::shared_ptr<VHD_UPDATE_STATUS> status);
    int ResetVHDUpdateStatus();
    bool OnClientShutdown_(bool restartSeen, bool unused, int kind);
    bool OnEnterDesktop_();
    // The super-user and personal-user requests of the client program.
    int EnterSuperUserFromClient(int kind, uint64_t value, const std::wstring& text1, const std::wstring& text2);
    // Sets SaveData; entering mode 1 claims the system disks (false when
    // another super-user computer holds one).
    bool ChangeSuperUser(uint8_t mode, int newRestorePoint, std::wstring restorePointName);
    bool EnableUploadUser(int enable);
    void DelLocalUpateCount();

    // ---- status (iSCSIConnectManagerStatus.cpp)
    // Takes the lock only for a copy of the flags; the other form works from
    // a copy its caller took under the lock and takes none.
    void SetUserStatus(_userstatus* record);
    void SetUserStatus(_userstatus* record, uint8_t flags);
    bool GetComputerStatus(boost::json::array& rows);
    bool GetComputerStatus(rapidjson::Value& rows, rapidjson::Document::AllocatorType& allocator);

    // The raise to super-user mode 1 the server granted a locally booted
    // machine (kind 1 answered 1), taken by its next hardware report.
    bool m_bSuperUserGranted = false;
    CClientCmdProcess m_ClientCmdProcess{m_Server, this};

private:
    // Saves the row and posts the after-edit hook; false when the save failed.
    bool SaveAndNotify_(uint32_t flags);
    bool SaveAndNotifyEdit_();
    void TakeHardware_(const CHardwareInfo& hardware);
    // The work of SetIPFromClient; the registry lock, then the session lock
    // are held, and the registry lock is let go before the hooks.
    // `edited` gets the flags handed to BeforeEditUser_ once the hooks ran.
    bool TakeIPFromClient_(ISCSI_PARAMETER_& reported, boost::mutex::scoped_lock& registryLock, uint32_t& edited);
    // A new host name (empty: none) or address (0: none) that a hardware
    // report brought: index keys, changed and re-indexed by a pool-B job
    // under the registry lock, then the session lock.
    void PostClientKeys_(const std::wstring& name, uint32_t ip);
};
