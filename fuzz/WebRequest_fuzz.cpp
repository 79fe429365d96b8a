// HTTP request streams into a live web connection: the input goes over a
// loopback socket to a web server started once (several requests a stream,
// pipelined: routes, ranges, CORS, event streams, upgrades), and the reply
// is read until the server closes or a short time passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/web/WebServer.h"

namespace
{
class CNoCore : public IWebCoreHost
{
public:
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return nullptr; }
    bool IsCoreStarted() override { return false; }
    int StartCore() override { return 0; }
    int StopCore() override { return 0; }
};

// Builds the server once, on the first call, and never deletes it, so it runs for the rest of the
// process; the folder gets an index page, a 1000-byte text file and an empty subfolder for file
// and range routes to hit.
CWebServer& Server()
{
    static CWebServer* server = [] {
        const auto folder = boost::filesystem::temp_directory_path() / "orvane-web-fuzz";
        boost::filesystem::create_directories(folder / "web" / "d");
        std::ofstream(folder / "web" / "index.html") << "<html>fuzz</html>";
        std::ofstream(folder / "web" / "k.txt") << std::string(1000, 'k');
        WebServerSetup setup;
        setup.programFolder = folder;
        // Port 0 on both; the port actually listened on is read back through HttpPort() before
        // each connect.
        setup.httpPort = 0;
        setup.httpsPort = 0;
        setup.listenAddress = boost::asio::ip::address_v4::loopback();
        setup.idle = std::chrono::milliseconds(50);
        setup.ownHosts = [] { return std::set<std::string>(); };
        auto* web = new CWebServer(std::make_shared<CNoCore>(), setup);
        web->Start();
        return web;
    }();
    return *server;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CWebServer& web = Server();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(web.HttpPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        ::close(fd);
        return 0;
    }
    size_t done = 0;
    while (done < size)
    {
        // Partial sends resume where they stopped; MSG_NOSIGNAL turns a closed peer into an error
        // return instead of SIGPIPE, ending the loop.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += n;
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    // Replies are drained and thrown away in 20 ms polls for at most 300 ms; a recv of 0 or an
    // error means the server closed, so reading stops early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
            break;
    }
    ::close(fd);
    return 0;
}
