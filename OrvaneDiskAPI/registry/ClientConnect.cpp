#include "OrvaneDiskAPI/registry/ClientConnect.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// Client-program message codes the connection itself looks at.
enum : uint16_t
{
    kMsgLogin = 3,
    kMsgDeleteDisk = 9,
    kMsgLoginReply = 56,
    kMsgApplyResult = 82,
    kMsgDeleteDiskReply = 150,
    kMsgPeerSources = 163,
    kMsgPeerSourcesReply = 164,
};

// Requests handed to the session as they stand, and those that also need
// the upload permission.
bool IsSessionCode(uint16_t code)
{
    switch (code)
    {
    case 6: case 34: case 35: case 36: case 40: case 41: case 63: case 65: case 67: case 70: case 74: case 76:
    case 79: case 83: case 87: case 89: case 90: case 92: case 94: case 95: case 96: case 97: case 105: case 148:
    case 151: case 157:
        return true;
    default:
        return false;
    }
}

bool IsUploadCode(uint16_t code)
{
    return code == 57 || code == 59 || code == 61;
}

boost::asio::io_context& NextService(const std::shared_ptr<CThreadManager>& pool)
{
    return pool->GetIOService(pool->GetNextServiceId());
}
}  // namespace

CClientConnect::CClientConnect(CiSCSIServer& server)
    : CAdminConnect(server.NextConnectionService(), server.GetSectorPool()),
      m_Server(server),
      m_DetachTimer(io_context()),
      m_LoginStrand(boost::asio::make_strand(NextService(server.GetIOServicePool()))),
      m_SendStrand(boost::asio::make_strand(io_context()))
{
}

CClientConnect::~CClientConnect() = default;

std::shared_ptr<CClientConnect> CClientConnect::get_shared_from_this()
{
    return std::static_pointer_cast<CClientConnect>(shared_from_this());
}

// ---- routing -----------------------------------------------------------------

bool CClientConnect::handle_message(const MsgPtr& msg)
{
    const uint16_t code = msg->GetCommand();
    if (code == kMsgLogin)
    {
        CloseTimer();
        boost::asio::post(m_LoginStrand, [self = get_shared_from_this(), msg] { self->OnLoginMsg(msg); });
        return true;
    }
    if (!m_nLogin)
        return false;
    if (IsSessionCode(code))
        return ToSession_(msg, false);
    if (IsUploadCode(code))
        return ToSession_(msg, true);
    switch (code)
    {
    case kMsgDeleteDisk:
        return OnDeleteDisk_(*msg);
    case kMsgApplyResult:
        return true;
    case kMsgPeerSources:
    {
        const uint32_t p1 = static_cast<uint32_t>(msg->GetParam1());
        const uint64_t p2 = msg->GetParam2();
        boost::asio::post(NextService(m_Server.GetIOServicePool()),
                          [self = get_shared_from_this(), p1, p2] { self->OnP2pSourceMsg(p1, p2); });
        return true;
    }
    default:
        ORVANE_LOG(L"CClientConnect handle_message, unknow command: " << code << L", Remote IP:"
                                                                     << s2ws(GetRemoteAddress()));
        return false;
    }
}

bool CClientConnect::ToSession_(const MsgPtr& msg, bool needUpload)
{
    std::shared_ptr<CiSCSISession> session = m_Session.lock();
    if (!session)
        return false;
    if (needUpload && !(session->m_byOnlineFlags & CiSCSISession::kUploadAllowed))
        return false;
    return session->handle_message(m_nIndex, this, msg);
}

bool CClientConnect::OnDeleteDisk_(const CAdminMsg& msg)
{
    std::shared_ptr<CiSCSISession> session = m_Session.lock();
    if (!session || !(session->m_byOnlineFlags & CiSCSISession::kUploadAllowed))
        return false;
    const uint32_t disk = static_cast<uint32_t>(msg.GetParam1());
    const bool deleteFile = msg.GetParam2() != 0;
    // Only a disk of this computer's own lists that no other computer uses:
    // anything else is refused, and nothing is deleted.
    if (!m_Server.m_ConnectManager.IsOwnDiskOnly(session, disk))
    {
        ORVANE_LOG(L"ERROR!!! client disk deletion refused, disk ID:" << disk << L", computer ID:" << session->m_nID
                                                                      << L", Remote IP:" << s2ws(GetRemoteAddress()));
        return SendCommand_(kMsgDeleteDiskReply, 0, 0, 0, 0, nullptr, 0, false);
    }
    // Answered before the deletion ran: the client does not wait for it.
    CiSCSIServer& server = m_Server;
    boost::asio::post(NextService(m_Server.GetIOServicePool()), [&server, disk, deleteFile] {
        server.DelLun(disk, false, deleteFile, 0, nullptr, nullptr);
    });
    return SendCommand_(kMsgDeleteDiskReply, 1, 0, 0, 0, nullptr, 0, false);
}

// ---- login -------------------------------------------------------------------

std::string CClientConnect::LoginVerifier(bool* failed)
{
    return m_Server.GetPasswordVerifier(failed);
}

bool CClientConnect::OnLoginMsg(const MsgPtr& msg)
{
    const std::wstring password = utf82ws(m_Server.GetOptionUtf8(OPT_Password));
    const uint64_t level = msg->GetParam2();
    std::shared_ptr<CiSCSISession> session;
    bool fresh;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        fresh = m_socket.is_open() && !m_nLogin && m_Session.expired();
    }
    // A login after a refused one finds the connection closed: attaching it
    // would leave a dead connection in the session.
    // Derived before the session is joined: a verifier that cannot be made
    // refuses the login, since the client would store "no password".
    std::string verifier;
    if (fresh && level <= kMaxClientVersion)
    {
        bool failed = false;
        verifier = LoginVerifier(&failed);
        if (failed)
        {
            ORVANE_LOG(L"ERROR!!! login refused: no password verifier, Remote IP:" << s2ws(GetRemoteAddress()));
            fresh = false;
        }
    }
    if (fresh && level <= kMaxClientVersion)
    {
        CListDataCommon item;
        std::shared_ptr<CMarkup> xml = msg->GetXml();
        if (xml && item.SetData(*xml))
        {
            const std::wstring uploadPassword = item.GetItemData(CListDataCommon::kString1);
            int added = 0;
            session = m_Server.m_ConnectManager.FindAddSessionClient(
                get_shared_from_this(), uploadPassword, item.GetItemData(CListDataCommon::kString1 + 1),
                item.GetItemData(CListDataCommon::kString1 + 2), &added,
                item.GetItemData(CListDataCommon::kString1 + 3));
            if (session && msg->GetParam3() != 0)
            {
                // An upload login. A first contact grants nothing: only an
                // unset or a matching password switches the permission on.
                boost::mutex::scoped_lock lock(session->m_Mutex);
                if (!(session->m_byOnlineFlags & CiSCSISession::kUploadAllowed) &&
                    (password.empty() || password == uploadPassword))
                    session->EnableUploadUser(1);
                if (!(session->m_byOnlineFlags & CiSCSISession::kUploadAllowed))
                {
                    ORVANE_LOG(L"ERROR!!! client upload login refused, computer ID:"
                               << session->m_nID << L", Remote IP:" << s2ws(GetRemoteAddress()));
                    m_Server.PostJob([session, index = m_nIndex, self = get_shared_from_this()] {
                        session->DelClientConnect(index, self.get());
                    });
                    session.reset();
                }
            }
        }
    }

    bool loggedIn;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (session && !m_socket.is_open())
        {
            // Closed while the session took it: its OnClose saw no login and
            // will not take it out of the session again.
            m_Server.PostJob([session, index = m_nIndex, self = get_shared_from_this()] {
                session->DelClientConnect(index, self.get());
            });
            session.reset();
        }
        if (session)
        {
            m_Session = session;
            m_nLogin = 1;
            m_nClientVersion = static_cast<uint8_t>(level & 0xFF);
            // Posted once the link carries its login and protocol level (a
            // resend before would pick the old form of each command), and
            // before the reply, so a client that has it finds them queued.
            // The resend waits for this lock: the reply goes out first.
            m_Server.PostJob([session] { session->OnClientOnline(1); });
            m_Server.PostJob([session] { session->ReSendAllCommandToUser(); });
        }
        loggedIn = m_nLogin != 0;
        CListDataCommon reply;
        // The password itself never goes out: a salted verifier the client
        // can check a typed password against.
        reply.SetItemDataS(CListDataCommon::kString1, loggedIn ? verifier : std::string());
        CMarkup document;
        if (reply.Export(document, TREELIST_XML_ATTRIBUTES, -1))
        {
            if (loggedIn)
                SendCommand_(kMsgLoginReply, document, msg->GetParam1(), 1, kLoginReplyP3, 0);
            else
                SendRefusal_(ws2utf8(document.GetDoc()), msg->GetParam1());
        }
        if (loggedIn)
            StartTimer();
    }
    // A connection closed already (by a refused login before this one, or
    // by the base) has had its OnClose.
    if (!loggedIn && Close())
        OnClose();
    return loggedIn;
}

void CClientConnect::SendRefusal_(const std::string& xml, uint64_t p1)
{
    // The socket closes right after: a queued reply would be dropped by the
    // close, so it is written here when nothing else is on the way.
    if (m_nSending != 0 || !m_listSend.empty() || !m_socket.is_open())
    {
        SendCommand_(kMsgLoginReply, xml, p1, 0, kLoginReplyP3, 0);
        return;
    }
    CAdminMsg reply;
    reply.SetHead(kMsgLoginReply, p1, 0, kLoginReplyP3, 0);
    if (!reply.SetData(m_pSectorPool, xml.data(), static_cast<uint32_t>(xml.size()), true))
        return;
    boost::system::error_code error;
    boost::asio::write(m_socket, reply.GetSendBuffers(0, true), error);
}

// ---- the peer-source list ----------------------------------------------------

bool CClientConnect::OnP2pSourceMsg(uint32_t p1, uint64_t p2)
{
    if (m_Session.lock())
    {
        CAdminMsg request;
        request.SetHead(kMsgPeerSources, p1, p2, 0, 0);
        if (OnTransferMsg_(request))
            return true;
    }
    // The client then loads from the server.
    return SendCommand(kMsgPeerSourcesReply, 0, 0, 0, 0, nullptr, 0, false);
}

// ---- sends on behalf of the session ------------------------------------------

bool CClientConnect::SendCommandLock(uint16_t code, std::shared_ptr<CMarkup> xml, uint64_t p1, uint64_t p2,
                                     uint64_t p3, uint64_t p4)
{
    boost::asio::post(m_SendStrand, [self = get_shared_from_this(), code, xml = std::move(xml), p1, p2, p3, p4] {
        self->SendCommand_ptr(code, xml, p1, p2, p3, p4);
    });
    return true;
}

bool CClientConnect::SendCommandLock(uint16_t code, std::string text, uint64_t p1, uint64_t p2, uint64_t p3,
                                     uint64_t p4)
{
    boost::asio::post(m_SendStrand, [self = get_shared_from_this(), code, text = std::move(text), p1, p2, p3, p4] {
        self->SendCommand_S(code, text, p1, p2, p3, p4);
    });
    return true;
}

bool CClientConnect::SendCommandLock(uint16_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    boost::asio::post(m_SendStrand, [self = get_shared_from_this(), code, p1, p2, p3, p4] {
        self->SendCommand_Number(code, p1, p2, p3, p4);
    });
    return true;
}

// ---- leaving the session -------------------------------------------------------

bool CClientConnect::DelSelfFromSession()
{
    ORVANE_LOG(L"CClientConnect DelSelfFromSession, ID: " << m_nIndex);
    std::shared_ptr<CiSCSISession> session = m_Session.lock();
    if (!session)
        return false;
    m_Server.PostJob([session, index = m_nIndex, self = get_shared_from_this()] {
        session->DelClientConnect(index, self.get());
    });
    return true;
}

void CClientConnect::OnClose()
{
    bool login, bound;
    {
        // A login may be finishing on its strand.
        boost::mutex::scoped_lock lock(m_mutex);
        login = m_nLogin != 0;
        bound = !m_Session.expired();
        m_nLogin = 0;
    }
    if (!login)
    {
        ORVANE_LOG(L"CClientConnect OnClose DelUnloginClientConnect , ID: " << m_nIndex);
        m_Server.PostJob([self = get_shared_from_this()] {
            self->m_Server.m_ConnectManager.DelUnloginClientConnect(self);
        });
    }
    else if (bound)
    {
        if (m_bShutdown)
        {
            DelSelfFromSession();
        }
        else
        {
            ORVANE_LOG(L"CClientConnect OnClose delay close seconds time : "
                       << std::chrono::duration_cast<std::chrono::seconds>(m_DetachDelay).count()
                       << L", ID: " << m_nIndex);
            m_DetachTimer.expires_after(m_DetachDelay);
            std::weak_ptr<CClientConnect> weak = get_shared_from_this();
            m_DetachTimer.async_wait([weak](const boost::system::error_code& error) {
                if (error)
                    return;
                if (auto self = weak.lock())
                    self->OnCloseFromSelf();
            });
        }
    }
}

bool CClientConnect::OnCloseFromSelf()
{
    DelSelfFromSession();
    CloseTimer();
    return false;
}

bool CClientConnect::OnClientShutdown()
{
    m_bShutdown = 1;
    return true;
}
