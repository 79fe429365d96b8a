// A message connection fed the input as its peer's stream: the bytes go
// through one end of a socket pair, the connection reads them from the
// other until it has taken what there is, and is then closed. Headers,
// lengths, offsets, compression and message boundaries all come from the
// input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminConnect.h"
#include "OrvaneDll/platform/Markup.h"

namespace
{
class CFuzzConnect : public CAdminConnect
{
public:
    CFuzzConnect(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool) : CAdminConnect(io, pool)
    {
        m_TickInterval = boost::posix_time::hours(1);
    }
    bool handle_message(const MsgPtr& msg) override
    {
        (void)msg->GetXml();
        // Odd commands are refused, which closes the link.
        return (msg->GetCommand() & 1) == 0;
    }
};

std::shared_ptr<CSector4KPool> Shared()
{
    static std::shared_ptr<CSector4KPool> pool = [] {
        auto p = std::make_shared<CSector4KPool>();
        p->Load(32ull << 20);
        return p;
    }();
    return pool;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static boost::asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    auto conn = std::make_shared<CFuzzConnect>(io, Shared());
    boost::system::error_code error;
    conn->socket().assign(boost::asio::ip::tcp::v4(), fds[0], error);
    if (error)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    conn->StartRead();
    // The pair's buffer holds far more than a fuzz input.
    size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    io.restart();
    while (io.poll() > 0)
        ;
    conn->Close();
    io.restart();
    while (io.poll() > 0)
        ;
    ::close(fds[1]);
    return 0;
}
