// CUserClient: the desktop program's side of the local link. It owns the
// program's log, the reconnecting connection to the client service on
// 127.0.0.1:3267 with the two worker threads that run it, the machine's boot
// parameters as the desktop last knows them and the server-online flag.
// It reaches the window only through the window-event callback (0 refresh,
// 1 reboot prompt, 2 shut-down prompt), which queues an event; the window
// reads what it shows through Snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneInstall/service/IoServiceWrap.h"
#include "orvaneclient/AdminClientBase.h"
#include "orvaneclient/AdminConnection.h"

class CSector4KPool;

enum iCLIENT_COMMAND : uint64_t
{
    iCLIENT_COMMAND_NONE = 0,
    iCLIENT_COMMAND_REBOOT = 1,
    iCLIENT_COMMAND_POWEROFF = 2,
};

// What the window shows, copied under the link's status lock.
struct DesktopStatus
{
    std::wstring sHostName;
    uint32_t dwIP = 0;
    bool bSuperUser = false;
    bool bServerOnline = false;
    uint8_t nBootSource = 0;
};

class CUserClient : public CAdminClientBase
{
public:
    static constexpr const char* kVersion = "1.8.6969.20221207";
    static constexpr uint16_t kServicePort = 3267;
    static constexpr size_t kWorkerThreads = 2;
    static constexpr uint64_t kBlockPoolBytes = 5ull * 1024 * 1024;
    // A login this soon after a close, with the server online, asks nothing new.
    static constexpr uint32_t kShortReconnectMs = 10000;

    explicit CUserClient(uint16_t port = kServicePort);
    ~CUserClient() override;

    bool Start(int flag) override;
    bool Stop() override;
    bool OnShutdown() override { return true; }
    void CloseAdminConnect(std::shared_ptr<CAdminConnection> connection) override;
    bool handle_message(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection) override;
    bool OnSecondTime(CAdminConnection* connection) override { return true; }
    ISCSI_PARAMETER_* GetPIscsiParameter() override { return &m_IscsiParameter; }

    bool SendClientCommand(uint16_t code, uint64_t p1, const std::wstring& text1, const std::wstring& text2,
                           const std::wstring& text3, bool locked, const std::wstring& text4);
    // A header-only message from the GUI thread (locked send).
    bool SendCommand(uint16_t code, uint64_t p1);
    void UpdateUserStatus(User_Status* status, ISCSI_PARAMETER_* parameter);
    void ShowDesktop();

    DesktopStatus Snapshot();
    // The window may send: the link's connection is logged in.
    bool LoggedIn() const { return m_nLinkLogin.load() != 0; }
    std::shared_ptr<CAdminAutoReconnect> Connection() { return m_pConnection; }

    // Set by the window before Start, cleared after Stop; empty: events dropped.
    std::function<void(int)> m_WindowEvent;
    // Monotonic milliseconds cut to 32 bits; tests step it.
    std::function<uint32_t()> m_Clock;
    // Reads the boot parameters at start; tests give them.
    std::function<void(ISCSI_PARAMETER_&)> m_ReadParameters;

    VHD_UPDATE_STATUS m_VHDUpdateStatus;
    uint64_t m_nValue20a = 0, m_nValue20b = 0;

protected:
    virtual void InitHardwareInfo();
    bool OnLoginAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);
    bool OnComputerStatus(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection);

    boost::mutex m_StatusLock;  // innermost: the record and the flag the window reads
    uint8_t m_bServerOnline = 0;
    ISCSI_PARAMETER_ m_IscsiParameter;
    uint32_t m_nLastCloseTime = 0;
    std::wstring m_sLogFolder;
    std::atomic<int> m_nLinkLogin{0};
    std::shared_ptr<CSector4KPool> m_pSectorPool;
    ioservice_wrap m_IoService;
    std::shared_ptr<CAdminAutoReconnect> m_pConnection;
    bool m_bStopped = false;
};
