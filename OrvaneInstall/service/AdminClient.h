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
    kMsgVHDStatusReply = 84,
    kMsgHardwareReport = 79,
    kMsgHardwareReply = 80,
    kMsgComputerRecord = 81,
    kMsgComputerRecordAck = 82,
    kMsgWriteImageSha1Response = 93,
    kMsgCommandReply = 95,
    kMsgStartVNC = 104,
    kMsgStartVNCReply = 105,
    kMsgStartupScriptRequest = 151,
    kMsgStartupScript = 152,
    kMsgHardwareStatusReply = 158,
    kMsgPeerSources = 164,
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
    // Applies the server's computer settings; the network set-up overrides it.
    virtual void OnChangeIscsiParameter(const User_Status& status, const ISCSI_PARAMETER_& parameter) {}
    // 79 with the boot parameters and hardware (p1 0: at login); the caller holds the link's lock.
    bool SendHardwareInfo(CAdminConnection* connection, uint64_t p1);
    uint16_t ServerConnectVersion() const { return m_wServerConnectVersion.load(); }

    // Posted: under the client lock to the connection of `role`.
    void SendUserStatusInfo_safe(int role, bool logined);
    // 81 with the boot parameters and user status to a logged-in connection;
    // the caller holds the client lock. The desktop program gets no login
    // password or Windows key: any local user can log in on 127.0.0.1.
    bool SendUserStatusInfo(CAdminConnection* connection, bool lock, bool logined);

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

protected:
    // The start-up work posted by Start: reads the boot parameters.
    virtual void InitHardwareInfo();
    // Handlers of the four connection roles; 0: not handled.
    virtual int handle_message_connect_server(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection);
    bool OnLoginReply(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnComputerRecord(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnStartupScript(const std::shared_ptr<CAdminMsg>& msg);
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
    bool SendUserDiskList(CAdminConnection* connection, bool lock);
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
    CVHDBootMng m_VHDBootMng;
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
