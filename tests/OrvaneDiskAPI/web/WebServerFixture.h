// A web server of the test's own on 127.0.0.1 (ports chosen by the
// system), over a program folder in a temporary directory: web/ is the
// document root, cert/ the TLS files. The core host is a stand-in whose
// current core the test sets (a core object that may or may not run).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

class CTestCoreHost : public IWebCoreHost
{
public:
    std::shared_ptr<CiSCSIServer> CurrentCore() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_pCore;
    }
    bool IsCoreStarted() override
    {
        const auto core = CurrentCore();
        return core && core->IsStarted();
    }
    int StartCore() override { return ++m_nStarts, 0; }
    int StopCore() override { return ++m_nStops, 0; }
    void SetCore(std::shared_ptr<CiSCSIServer> core)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pCore = std::move(core);
    }

    std::atomic<int> m_nStarts{0}, m_nStops{0};

private:
    std::mutex m_Mutex;
    std::shared_ptr<CiSCSIServer> m_pCore;
};

// A plain blocking TCP client for what curl will not send.
class CRawClient
{
public:
    explicit CRawClient(uint16_t port, const char* address = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CRawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool SendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Reads until the peer closes or `limit` passes; true when it closed.
    bool ReadUntilClosed(std::string& out, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end)
        {
            pollfd p{m_fd, POLLIN, 0};
            const int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
            out.append(buffer, n);
        }
        return false;
    }
    // Reads until `needle` occurs `count` times (or the limit passes).
    bool ReadUntil(std::string& out, const std::string& needle, int count, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (CountOf(out, needle) < count && std::chrono::steady_clock::now() < end)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            out.append(buffer, n);
        }
        return CountOf(out, needle) >= count;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

class WebServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeDirectory(m_Dir.path() / "web");
        WriteText(m_Dir.path() / "web" / "index.html", "<html>index</html>");
    }
    void TearDown() override { m_pWeb.reset(); }

    WebServerSetup WebSetup()
    {
        WebServerSetup setup;
        setup.programFolder = m_Dir.path();
        setup.httpPort = 0;
        setup.httpsPort = 0;
        setup.listenAddress = boost::asio::ip::address_v4::loopback();
        setup.ownHosts = [] { return std::set<std::string>(); };
        return setup;
    }
    void StartWeb(WebServerSetup setup)
    {
        m_pWeb = std::make_unique<CWebServer>(m_pHost, std::move(setup));
        ASSERT_TRUE(m_pWeb->Start());
        m_nHttp = m_pWeb->HttpPort();
        m_nHttps = m_pWeb->HttpsPort();
        ASSERT_NE(m_nHttp, 0);
    }
    void StartWeb() { StartWeb(WebSetup()); }

    // A core object over the test folder that is never started: its
    // settings (the administrator password) are what logins compare with.
    std::shared_ptr<CiSCSIServer> MakeCore(const std::wstring& password)
    {
        auto core = std::make_shared<CiSCSIServer>(m_Dir.path());
        core->m_Option.m_pOption->SetItemData(OPT_Password, password);
        return core;
    }
    // The core reports status 1 (attached) and the posted work has run.
    void Attach(std::shared_ptr<CiSCSIServer> core)
    {
        m_pHost->SetCore(core);
        m_pWeb->OnServiceStatusChange(1);
        ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->AttachedCore() == core; }));
    }

    std::string Url(const std::string& path, bool https = false) const
    {
        return (https ? "https://127.0.0.1:" + std::to_string(m_nHttps) : "http://127.0.0.1:" + std::to_string(m_nHttp)) +
               path;
    }
    // curl with the status code on the last line.
    std::string Curl(const std::string& args)
    {
        return Shell("curl -s -m 10 -w '\\n%{http_code}' " + args + " 2>/dev/null");
    }
    // The JSON body of a /basic-api/ call from a curl that keeps no state.
    std::string Api(const std::string& command, const std::string& body, const std::string& extra = "")
    {
        return Shell("curl -s -m 10 -X POST --data-binary " + Quote(body) + " " + extra + " " +
                     Quote(Url("/basic-api/" + command)));
    }

    static std::string Quote(const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // One HTTP response read off a raw connection: head and body by its length.
    static bool ReadResponse(CRawClient& client, std::string& pending, std::string& response)
    {
        while (true)
        {
            const size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                size_t length = 0;
                const size_t at = pending.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    length = std::stoul(pending.substr(at + 16));
                if (pending.size() >= end + 4 + length)
                {
                    response = pending.substr(0, end + 4 + length);
                    pending.erase(0, end + 4 + length);
                    return true;
                }
            }
            char buffer[65536];
            pollfd p{client.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t n = ::recv(client.fd(), buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            pending.append(buffer, n);
        }
    }
    static std::string Body(const std::string& response)
    {
        const size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }

    CTempDir m_Dir;
    std::shared_ptr<CTestCoreHost> m_pHost = std::make_shared<CTestCoreHost>();
    std::unique_ptr<CWebServer> m_pWeb;
    uint16_t m_nHttp = 0, m_nHttps = 0;
};
