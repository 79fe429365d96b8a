// Feeds client-program requests to the command processor of a logged-in
// computer, through the session's own entry: byte 0 picks the request code,
// bytes 1-24 are parameters 1 to 3 (big-endian), the rest is the body (the
// computer-record or Item XML most requests carry).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/records/OptionMain.h"
#include "fuzz/FuzzFolder.h"

namespace
{
// The codes the processor answers itself (the image transfers are routed on).
constexpr uint16_t kCodes[] = {6, 36, 40, 41, 70, 79, 83, 87, 89, 90, 92, 94, 95, 96, 97, 105, 148, 151, 157, 1000};

struct Target
{
    Target() : m_Server(FuzzFolder("orvane-clientcmd-"))
    {
        m_Session = std::make_shared<CiSCSISession>(m_Server);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:55");
        m_Session->AddFromDHCP(1, L"pc-1", mac, 0xC0A8010A, 0);
        m_Session->m_sSystemDiskIDs = L"3";
        boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_UserMutex);
        m_Server.m_ConnectManager.AddSession_(m_Session);
    }
    // A connection whose peer end is never read: sends queue until the
    // queue limit closes it, then a fresh one takes its place.
    CClientConnect& Connection()
    {
        if (!m_Connect || !m_Connect->socket().is_open())
        {
            if (m_Peer >= 0)
                ::close(m_Peer);
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                abort();
            m_Peer = fds[1];
            m_Connect = std::make_shared<CClientConnect>(m_Server);
            m_Connect->socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
            uint32_t flags = 0;
            m_Session->AddClientConnect(m_Connect, 0, L"", CMac(), flags);
            m_Connect->m_Session = m_Session;
        }
        return *m_Connect;
    }
    CiSCSIServer m_Server;
    std::shared_ptr<CiSCSISession> m_Session;
    std::shared_ptr<CClientConnect> m_Connect;
    int m_Peer = -1;
    std::shared_ptr<CSectorConnectPool> m_Blocks = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target* target = new Target;
    if (size < 25)
        return 0;
    const uint16_t code = kCodes[data[0] % std::size(kCodes)];
    // The administrator password would be changed and saved at every hit.
    if (code == 90 && (LoadBE64(data + 1) & 0xFF) == 6)
        return 0;
    auto msg = std::make_shared<CAdminMsg>();
    msg->SetHead(code, LoadBE64(data + 1), LoadBE64(data + 9), LoadBE64(data + 17), 0);
    const uint32_t length = static_cast<uint32_t>(size - 25);
    if (!msg->SetData(target->m_Blocks, data + 25, length, false))
        return 0;
    CClientConnect& connection = target->Connection();
    target->m_Session->handle_message(connection.m_nIndex, &connection, msg);
    return 0;
}
