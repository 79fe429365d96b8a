// CAdminClient: the client service's root object, one per process. It owns
// the I/O context and its five workers, the process log, the block pool, the
// boot parameters and status records, every message connection (the server
// link, the desktop program, peers) and the one-second timer, and hands each
// incoming message to the handler of its connection's role.
//
// Lock order: the client lock, then a connection's lock, then the log lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/records/DelayReboot.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/service/AdminAcceptor.h"
#include "OrvaneInstall/service/AdminClientBase.h"
#include "OrvaneInstall/service/AdminConnection.h"
#include "OrvaneInstall/service/ClientServiceStatus.h"
#include "OrvaneInstall/service/IoServiceWrap.h"

class CMarkup;
class CSector4KPool;

// Codes of the server link the client handles or sends.
enum : uint16_t
{
    kMsgLoginReply = 56,
    kMsgSettingsChanged = 14,
    kMsgDownloadFromServer = 65,
    kMsgReadImageSha1Response = 68,
    kMsgReadImageSha1EndResponse = 69,
    kMsgReadImageResponse = 71,
    kMsgWriteImageResponse = 72,
    kMsgUploadImageResponse = 75,
    kMsgUploadImageEndResponse = 77,
    kMsgAllDiskResponse = 78,
    kMsgHardwareReport = 79,
    kMsgHardwareReply = 80,
    kMsgComputerRecord = 81,
    kMsgComputerRecordAck = 82,
    kMsgWriteImageSha1Response = 93,
    kMsgClientCommand = 94,
    kMsgCommandReply = 95,
    kMsgBootAddress = 96,
    kMsgBootAddressReply = 97,
    kMsgStartVNC = 104,
    kMsgStartVNCReply = 105,
    kMsgStartupScriptRequest = 151,
    kMsgStartupScript = 152,
    kMsgHardwareStatusReply = 158,
    kMsgPeerSources = 164,
    kMsgVHDStatusAnswer = 84,
    kMsgStartUpdate = 86,
    kMsgStartUpdateReply = 87,
    kMsgStopUpdate = 88,
    kMsgStopUpdateReply = 89,
    kMsgSuperUserAnswer = 91,
    kMsgStartMulticast = 106,
    kMsgStopMulticast = 107,
    kMsgSystemDiskAnswer = 149,
    kMsgDeleteDiskAnswer = 150,
};

class CAdminClient : public CAdminClientBase, public std::enable_shared_from_this<CAdminClient>
{
public:
    static constexpr const char* kVersion = "1.8.6969.20221207";
    static constexpr size_t kWorkerThreads = 5;
    static constexpr uint64_t kBlockPoolBytes = 5ull * 1024 * 1024;
    // Start-up steps that run once the system has been up this long no longer do.
    static constexpr long kFirstMinutesSeconds = 600;

    CAdminClient();
    ~CAdminClient() override;

    bool Start(int run) override;
    bool Stop() override;
    bool OnShutdown() override { return true; }
    int handle_message(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection) override;
    ISCSI_PARAMETER_* GetPIscsiParameter() override { return &m_ServiceStatus.m_IscsiParameter; }

    // Accepted connections get their role here; outgoing links start.
    bool StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool accepted) override;
    void CloseAdminConnect(std::shared_ptr<CAdminConnection> connection) override;
    // The retry decision: the server for ever, a peer through the rotation.
    bool OnAdminConnectTimeout(std::shared_ptr<CAdminConnection> connection, bool timedOut) override;

    // The caller holds the client lock.
    std::shared_ptr<CAdminConnection> FindRemoteConnect(int role);
    bool FindConnectSendCommand(std::shared_ptr<CAdminConnection> connection, bool locked, uint16_t command,
                                uint64_t p1, uint64_t p2);
    void FindConnectSendCommand_safe(int role, bool locked, uint16_t command, uint64_t p1, uint64_t p2);
    bool FindConnectSendMsg_safe(int role, std::shared_ptr<CAdminMsg> msg);
    // Opens 3267 when running as a service; false when it could not.
    bool OpenListener(uint16_t port = CAdminAcceptor::kPort);
    std::shared_ptr<CAdminConnection> ServerLink();
    void SetServerLink(std::shared_ptr<CAdminConnection> link);

    // Digest of the super-user password: lower case for the empty text, else upper case.
    static std::string CaculPasswordMd5(const std::string& text);
    // What "Password" takes from the login answer: a verifier as the server
    // sends it, the digest of the empty text, or nothing (empty) for other text.
    static std::string PasswordToStore(const std::string& text);
    std::string AdminPassword();
    // One open-change-save of "set.ini", under the settings-file mutex.
    bool SetFileValue(const std::wstring& section, const std::wstring& key, const std::string& value);
    // A boot volume is known: its folder "Boot" exists.
    virtual bool HasBootVolume();
    // Sets the real-time clock; the return code of the call. Tests record it.
    virtual int SetSystemClock(uint64_t seconds);
    // Merges the server's settings for this computer and writes "set.ini";
    // either may be null. The plain form takes the client lock, the
    // underscore form expects it held.
    void OnChangeIscsiParameter(std::shared_ptr<User_Status> status, std::shared_ptr<ISCSI_PARAMETER_> parameter);
    void OnChangeIscsiParameter_(const User_Status* status, const ISCSI_PARAMETER_* parameter);
    // 79 with the boot parameters and hardware (p1 0: at login, 1: a refresh);
    // `lock` takes the link's lock, else the caller holds it.
    bool SendHardwareInfo(CAdminConnection* connection, uint64_t p1, bool lock = false);
    // 6 with the exported disk list.
    bool SendUserDiskList(CAdminConnection* connection, bool lock);
    // 83 with state, last image ID, last image write time, valid data size.
    bool SendVHDStatus(CAdminConnection* connection, bool lock);
    // Transfer progress in percent: the server link's image, else 0. Takes
    // the link's lock: never from the link's own handler.
    uint32_t GetImagePercent(Service_Status* status);
    // The periodic hardware-status report is not produced: false, nothing sent.
    bool SendHardwareInfoStatus(CAdminConnection* connection, bool lock) { return false; }
    void SendUserDiskList_safe(int role);
    void SendVHDStatus_safe();
    // 83 to the desktop program with the percent in place of the write time.
    void SendVHDStatusToDesktop_safe();
    uint16_t ServerConnectVersion() const { return m_wServerConnectVersion.load(); }

    // Posted: under the client lock to the connection of `role`.
    void SendUserStatusInfo_safe(int role, bool logined);
    // 81 with the boot parameters and user status to a logged-in connection;
    // the caller holds the client lock. The desktop program gets no login
    // password or Windows key: any local user can log in on 127.0.0.1.
    bool SendUserStatusInfo(CAdminConnection* connection, bool lock, bool logined);

    // The local VHD update as the server link drives it. The caller of the
    // first two holds the connection's lock (the link's handler).
    virtual bool StartUpdateVHD(CAdminConnection* connection, uint32_t mode, const std::wstring& delayRebootText);
    virtual bool StopUpdateVHD(CAdminConnection* connection);
    // Client lock and the connection's lock held. Always true.
    virtual bool CheckAndContinueUpdateVHD(CAdminConnection* connection);
    // Posted: stops and drops the peer links (roles 3, 4) of one image, or all for kAllDisks.
    static constexpr uint32_t kAllDisks = 0xFFFFFFFFu;
    virtual void StopP2pClient(uint32_t diskID);
    // The server's install command (19), posted with the client lock held;
    // false while this build carries no install step.
    virtual bool InstallVHDCmd(CAdminConnection* connection, uint32_t diskID, const std::wstring& name);
    // Boot-mode switches of a local VHD boot.
    bool ChangeToSuperUser(bool super);
    bool ChangeToKeepMode(bool keep);
    bool IsLocalVHDBoot() const;
    // The super-user answer 91 made into the desktop program's form.
    void OnSuperUserAnswer(CAdminMsg& msg);
    // Later parts' work behind these: one update step (false: no step taken),
    // the local VHD list, the multicast receiver. Until they land each
    // changes nothing and reports false.
    virtual bool ContinueUpdateVHD(CAdminConnection* connection) { return false; }
    virtual void RefreshVhdList() {}
    virtual bool StartMulticast(int restart) { return false; }
    virtual bool StopMulticast() { return false; }

    // Forgets the VHD update status.
    void Reset();
    // "set.ini" in the folder "Boot" of the boot volume.
    boost::filesystem::path GetSetFilePath() const;
    // Platform hooks: nothing to do here.
    virtual bool InitService() { return true; }
    virtual bool StartVNCServer(const std::string& password, unsigned port) { return true; }

    // The server link was lost now / stands again.
    void MarkServerLost();
    void ClearServerLost();
    // True while the link is lost and has been for more than `ms`.
    bool ServerLostLongerThan(uint32_t ms) const;
    // True during the first ten minutes after the system started.
    static bool InFirstTenMinutes();

    // The server's client commands (94); the caller answers 95 with the result.
    bool OnClientCmdFromServer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    // 96 (answered with 97) and the server's 97 for the desktop program.
    bool OnBootAddress(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnBootAddressAnswer(const std::shared_ptr<CAdminMsg>& msg);
    // Starts the stored start-up script once per run of the service; true
    // when it was started.
    bool RunAutoBat();
    // Writes the name servers into the resolv.conf of the seams; false when
    // that write failed.
    static bool SetGateWay_(const ISCSI_PARAMETER_* parameter);
    // The name-server step: bit 0x1 set once a write succeeded.
    bool SetGateWay();
    bool SetIPFromIni();
    void RunSetIPFromIni(int refresh);
    // A computer record's settings: merge posted, boot script rewritten.
    bool SetIPXEBootIP(CMarkup* xml, int applyUser, const std::string& server);
    bool SetIPXEBootIP(const std::shared_ptr<CAdminMsg>& msg, const std::string& server);
    // The one-second loop; the caller (the timer) holds the client lock.
    bool OnTime();
    void CheckDalayReboot(bool withUpdateWindow);

    // Workers joined by the last Stop.
    size_t JoinedThreads() const { return m_nJoinedThreads; }
    boost::asio::io_context& io_context() { return m_IoService.context(); }

    VHD_UPDATE_STATUS m_VHDUpdateStatus;
    uint32_t m_bUpdateRunning = 0;
    uint32_t m_bUpdateStopped = 0;
    uint32_t m_nTick = 1;
    Service_Status m_ServiceStatus;
    std::shared_ptr<CSector4KPool> m_pSectorPool;
    ioservice_wrap m_IoService;
    std::list<std::shared_ptr<CAdminConnection>> m_ConnectList;
    std::shared_ptr<CAdminAcceptor> m_pAcceptor;
    boost::mutex m_ClientLock;
    std::shared_ptr<CDeadlineTimer<boost::mutex>> m_pTimer;
    std::list<std::wstring> m_PeerSources;
    std::string m_sReportText;
    // Root of the boot volume as far as it is known.
    boost::filesystem::path m_BootVolumeRoot;
    DELAY_REBOOT_PARA_ m_DelayUpdate{};
    DELAY_REBOOT_PARA_ m_DelayReboot{};
    DELAY_REBOOT_PARA_ m_DelayShutdown{};
    // The local VHD boot volume (client lock).
    CVHDBootMng m_VHDBootMng;
    // The two local VHD selections, forgotten by Reset.
    IMAGE_DETAIL_ m_ImageDetail1{};
    IMAGE_DETAIL_ m_ImageDetail2{};
    // Monotonic stamp of the last logged resolv.conf failure.
    uint32_t m_nResolvFailLogTime = 0;
    bool m_bResolvFailLogged = false;

protected:
    // The start-up work posted by Start: boot parameters, settings, boot
    // volume and hardware; then the server link, the one-second timer and
    // the listener.
    virtual void InitHardwareInfo();
    // The keys of section "set" of "set.ini"; false when it could not be opened.
    bool ReadSetFile(const boost::filesystem::path& path);
    // Handlers of the four connection roles; 0: not handled.
    virtual int handle_message_connect_server(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection);
    bool OnLoginReply(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnComputerRecord(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnStartupScript(const std::shared_ptr<CAdminMsg>& msg);
    bool OnVHDStatusAnswer(CAdminConnection* connection);
    void OnLoginPassword(const std::string& text);
    void PostPeerSources(const std::wstring& text);

public:
    // What the hardware report carries; guarded by m_ReportMutex (innermost),
    // since the report goes out from the link's handler.
    boost::mutex m_ReportMutex;
    ISCSI_PARAMETER_ m_ReportParameter;
    CHardwareInfo m_ReportHardware;
    // The last computer record applied (client lock).
    ISCSI_PARAMETER_ m_LastComputerRecord;
    User_Status m_LastServerUserStatus;
    std::string m_sAdminPassword;

protected:
    // The desktop program's link (LocalClient.cpp).
    virtual int handle_message_local_client(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection);
    virtual int handle_message_remote_client(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection) { return 0; }
    virtual int handle_message_connect_client(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection) { return 0; }

public:
    // Desktop link and upload (LocalClient.cpp, UploadSuperVHD.cpp).
    // A request of another local program counts only from a root process.
    virtual bool LocalPeerIsRoot(CAdminConnection* connection);
    // The offline password check against the stored verifier.
    static bool CheckOfflinePassword(const std::string& stored, const std::string& password);
    bool UploadSuperVHD(std::shared_ptr<CAdminMsg> answer);
    // The server's answers of an upload and its disk list (UploadSuperVHD.cpp).
    bool OnUploadImageAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnUploadImageEndAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnAllDiskResponse(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    // Boots from the local volume, not in super-user mode, SUPER.VHD changed;
    // the caller holds the client lock.
    bool NeedUploadSuperImage();
    // The image name an upload answer may give; the time-stamp name otherwise.
    static std::wstring UploadImageName(const std::wstring& typed);
    // Machine actions of the desktop's requests; tests record them.
    virtual bool ChangeSuperUserMode(uint64_t subCommand);
    virtual int LoginIscsiGameDisk() { return 0; }
    virtual int LogoutIscsiGameDisk() { return 0; }
    bool m_bGameDiskLogined = false;

private:
    // "Not lost" is this flag, never a stamp of 0: the monotonic count
    // passes 0 every 49.7 days.
    std::atomic<bool> m_bServerLost{false};
    // Guards only m_pServerLink, innermost: role-1 sends read it from any thread.
    boost::mutex m_ServerLinkMutex;
    // Innermost: every open-change-save of "set.ini".
    boost::mutex m_SetFileMutex;
    std::atomic<uint16_t> m_wServerConnectVersion{0};
    std::shared_ptr<CAdminConnection> m_pServerLink;
    std::atomic<uint32_t> m_nServerLostTime{0};
    size_t m_nJoinedThreads = 0;
};
