// CClientConnect: the server side of one client-program connection on the
// client port. A message connection on the next I/O service of the server's
// connection pool, over the server's shared sector-block pool. Before its
// login only message 3 is taken; the login binds it to its computer's
// session, and from then on its requests go to that computer's command
// processor. Closing a logged-in connection leaves it in the session for
// 25 s (the client program usually reconnects at once), or detaches it at
// once after the machine announced a shutdown.
//
// ClientConnect.cpp: routing, login, sends on behalf of the session, close.
// ClientConnectTransfer.cpp: the image transfers and the peer-source list.
//
// Lock order: the connection mutex, then the session lock. handle_message
// runs with the connection mutex held; code holding a session lock sends
// through SendCommandLock, which posts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "OrvaneDll/message/AdminConnect.h"

class CiSCSIServer;
class CiSCSISession;
class CClientCmdProcess;
class CVirtualDisk;
class CMarkup;

// The name a system-image upload may take: a bare file name with the
// extension of an image format, else empty.
std::wstring UploadImageName(const std::wstring& name);

class CClientConnect : public CAdminConnect
{
public:
    // Highest protocol level the server speaks.
    static constexpr uint64_t kMaxClientVersion = 5;
    // The reply to a login always carries this in parameter 3.
    static constexpr uint64_t kLoginReplyP3 = 2;

    // The constructor the client-program listener's pool runs.
    explicit CClientConnect(CiSCSIServer& server);
    ~CClientConnect() override;

    // A shared pointer from the base's weak self-reference; throws
    // std::bad_weak_ptr when the connection is no longer owned.
    std::shared_ptr<CClientConnect> get_shared_from_this();

    // ---- the conversation
    bool handle_message(const MsgPtr& msg) override;
    // The login (on pool A): finds or adds the computer, checks an upload
    // login, answers 56; a refused login closes. The logged-in state.
    bool OnLoginMsg(const MsgPtr& msg);
    // The peer-source request (on pool A), answered with 164; the empty
    // form when the session is gone or no list could be made.
    bool OnP2pSourceMsg(uint32_t p1, uint64_t p2);
    // The image transfers and the peer-source list (codes 34, 35, 57, 59,
    // 61, 63, 65, 67, 74, 76, 163); the reply is sent here. False closes
    // the connection.
    bool OnTransferMsg_(CAdminMsg& msg);

    // ---- sends for code that holds a session lock: posted to pool B
    bool SendCommandLock(uint16_t code, std::shared_ptr<CMarkup> xml, uint64_t p1, uint64_t p2, uint64_t p3,
                         uint64_t p4);
    bool SendCommandLock(uint16_t code, std::string text, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommandLock(uint16_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

    // ---- leaving the session
    // Posts the removal from the session; false when the session is gone.
    bool DelSelfFromSession();
    void OnClose() override;
    // End of the delayed detach: always false.
    bool OnCloseFromSelf();
    // The machine announced a reboot or power-off: the next close detaches at once.
    bool OnClientShutdown();

    bool IsLogin() const { return m_nLogin != 0; }
    // The verifier reply 56 carries in place of the password (empty for none).
    std::string LoginVerifier(bool* failed = nullptr);

    // Protocol level of the client program (low byte of its login's parameter
    // 2); read by senders holding only the session's lock.
    std::atomic<uint8_t> m_nClientVersion{0};
    // Set when the computer announced a reboot or power-off.
    uint8_t m_bShutdown = 0;
    // Slot in the session's list of client-program connections.
    uint32_t m_nIndex = 0;
    CiSCSIServer& m_Server;
    // The computer of the logged-in client program; empty before login.
    std::weak_ptr<CiSCSISession> m_Session;
    // How long a closed connection stays in its session; tests shorten it.
    std::chrono::milliseconds m_DetachDelay{25000};

    // ---- image transfers (ClientConnectTransfer.cpp)
    // What a system-image upload's start (57) carries over to its job.
    struct UploadRequest
    {
        std::wstring xml;
        bool withIndex = false;
        uint64_t size = 0;
        uint64_t reserve = 0;
    };
    // The two halves of a system-image upload, jobs on pool A that send
    // with the locked sends.
    bool OnUploadDiskStart(const std::shared_ptr<CClientConnect>& self, const UploadRequest& request);
    bool OnUploadDiskEnd(const std::shared_ptr<CClientConnect>& self, const std::shared_ptr<CVirtualDisk>& disk);
    bool OnReadImage_(CClientCmdProcess& process, const CAdminMsg& msg);
    bool OnWriteImage_(CClientCmdProcess& process, const CAdminMsg& msg);
    bool OnWriteDiskSha1_(CClientCmdProcess& process, const CAdminMsg& msg);
    bool OnUpdateOpen_(CiSCSISession& session, const CAdminMsg& msg);
    bool OnIndexRead_(CClientCmdProcess& process, const CAdminMsg& msg);
    bool OnRestoreStart_(CiSCSISession& session, const CAdminMsg& msg);
    bool OnRestoreCommit_(const std::shared_ptr<CiSCSISession>& session, const CAdminMsg& msg);

private:
    bool ToSession_(const MsgPtr& msg, bool needUpload);
    bool OnDeleteDisk_(const CAdminMsg& msg);
    // Reply 56 of a refused login, on the wire before the close.
    void SendRefusal_(const std::string& xml, uint64_t p1);

    boost::asio::steady_timer m_DetachTimer;
    // The logins of this connection run one after another on pool A: two at
    // once would both find it not logged in and take two slots in the session.
    boost::asio::strand<boost::asio::io_context::executor_type> m_LoginStrand;
    // The posted sends of this connection leave in the order posted, on its
    // own service: a job's progress must not pass its end.
    boost::asio::strand<boost::asio::io_context::executor_type> m_SendStrand;
};
