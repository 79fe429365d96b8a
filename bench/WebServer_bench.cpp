// The web transport against baselines measured in the same run:
//  - wrk (2 threads, 50 connections, 3 s) on a 1 KiB file and on the logout
//    reply, HTTP and HTTPS, against python3's http.server serving the same
//    file (keep-alive, and for HTTPS wrapped in ssl with the certificate the
//    web server made), as requests per second;
//  - the VNC relay's bytes per second from a WebSocket client to a TCP sink
//    against a direct TCP copy to the same kind of sink;
//  - one change notice pushed to 200 event streams against 200
//    serialisations of the same notice.
// All on loopback; wrk and python3 must be installed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

namespace
{
using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using tcp = boost::asio::ip::tcp;

// Hands the web server one fixed core: CurrentCore returns the pointer given at construction on
// every call, and StartCore and StopCore do nothing but return 0, so the layer can only ever
// attach the fixture's core.
class COneCore : public IWebCoreHost
{
public:
    explicit COneCore(std::shared_ptr<CiSCSIServer> core) : m_pCore(std::move(core)) {}
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return m_pCore; }
    bool IsCoreStarted() override { return false; }
    int StartCore() override { return 0; }
    int StopCore() override { return 0; }

private:
    std::shared_ptr<CiSCSIServer> m_pCore;
};

// Runs the command through the shell with popen and gathers its standard output in 4 KiB reads
// until fread returns 0. If popen fails, the result is empty. Callers parse this text, whether it
// is wrk's report or a background PID.
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// One web server for the whole run, over a folder with web/k1.bin; a core
// that knows 127.0.0.1 as a computer (for the relay).
struct WebFixture
{
    WebFixture()
    {
        // The process id in the folder name keeps two runs on one machine from sharing or deleting
        // each other's files.
        folder = fs::temp_directory_path() / ("orvane-web-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "web");
        std::ofstream(folder / "web" / "k1.bin") << std::string(1024, 'k');
        core = std::make_shared<CiSCSIServer>(folder);
        core->m_ConnectManager.MountDisk(1, 0x7F000001);
        WebServerSetup setup;
        setup.programFolder = folder;
        // Port 0 lets the system choose free ports. The URLs later ask HttpPort and HttpsPort for
        // the ports actually bound.
        setup.httpPort = 0;
        setup.httpsPort = 0;
        setup.listenAddress = boost::asio::ip::address_v4::loopback();
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<COneCore>(core), setup);
        web->Start();
        web->OnServiceStatusChange(1);
        // Polls for up to 3000 × 10 ms = 30 s for the layer to attach the core after the status
        // change. If it never attaches, construction still finishes, and benchmarks that need the
        // core then fail or skip.
        for (int i = 0; i < 3000 && web->Layer()->AttachedCore() != core; ++i)
            std::this_thread::sleep_for(10ms);
    }
    // The web server is reset before the folder is removed, so it has stopped using its files
    // before remove_all deletes them.
    ~WebFixture()
    {
        web.reset();
        fs::remove_all(folder);
    }
    fs::path folder;
    std::shared_ptr<CiSCSIServer> core;
    std::unique_ptr<CWebServer> web;
};

// A function-local static: the first benchmark that calls this builds the server, and it is
// destroyed at exit. No wrk figure includes startup.
WebFixture& Web()
{
    static WebFixture fixture;
    return fixture;
}

// python3's http.server on the same folder, HTTP/1.1 so that wrk keeps its
// connections as it does with the web server.
class CPythonServer
{
public:
    // Writes the script into the fixture folder and starts it in the background with "&". "echo
    // $!" prints the background PID, which Output captures and atoi reads. The script's own
    // stdout, the port the system chose, goes to pyport.
    explicit CPythonServer(bool https)
    {
        const fs::path script = Web().folder / "pyserver.py";
        std::ofstream(script) << "import functools, http.server, ssl, sys\n"
                                 "class H(http.server.SimpleHTTPRequestHandler):\n"
                                 "    protocol_version = 'HTTP/1.1'\n"
                                 "    def log_message(self, *a): pass\n"
                                 "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0),\n"
                                 "    functools.partial(H, directory=sys.argv[1]))\n"
                                 "if len(sys.argv) > 2:\n"
                                 "    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                 "    c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                                 "    s.socket = c.wrap_socket(s.socket, server_side=True)\n"
                                 "print(s.server_address[1], flush=True)\n"
                                 "s.serve_forever()\n";
        const fs::path cert = Web().folder / "cert";
        const std::string args = (Web().folder / "web").string() +
                                 (https ? " " + (cert / "server.crt").string() + " " + (cert / "server.key").string()
                                        : std::string());
        const fs::path portFile = Web().folder / "pyport";
        // Removing the old port file keeps a port from an earlier instance from being read as this
        // one's.
        fs::remove(portFile);
        m_Pid = std::atoi(Output("python3 " + script.string() + " " + args + " >" + portFile.string() +
                                 " 2>/dev/null </dev/null & echo $!")
                              .c_str());
        // Tries for up to 1000 × 10 ms = 10 s, reopening the file each time. If python never
        // writes a port, m_nPort stays 0 and the caller skips.
        for (int i = 0; i < 1000 && m_nPort == 0; ++i)
        {
            std::ifstream in(portFile);
            in >> m_nPort;
            if (m_nPort == 0)
                std::this_thread::sleep_for(10ms);
        }
    }
    // SIGTERM goes out only when a positive PID was parsed. The process is not waited for.
    ~CPythonServer()
    {
        if (m_Pid > 0)
            ::kill(m_Pid, SIGTERM);
    }
    int Port() const { return m_nPort; }

private:
    pid_t m_Pid = 0;
    int m_nPort = 0;
};

// wrk's requests per second; 0 when it did not run.
double Wrk(const std::string& url, bool post)
{
    // For POST, a Lua script sets the method and a body of "{}". wrk then runs with 2 threads and
    // 50 connections for 3 s, with stderr merged into the text that is parsed.
    std::string script;
    if (post)
    {
        const fs::path lua = Web().folder / "post.lua";
        std::ofstream(lua) << "wrk.method = 'POST'\nwrk.body = '{}'\n";
        script = " -s " + lua.string();
    }
    const std::string out = Output("wrk -t2 -c50 -d3s" + script + " " + url + " 2>&1");
    const size_t at = out.find("Requests/sec:");
    // 13 is the length of "Requests/sec:", so atof reads the number after it. For example,
    // "Requests/sec:  41234.56" gives 41234.56. Without the label, for example when wrk is not
    // installed, the result is 0.
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// Each state iteration runs a full 3-second wrk. The result is the requests_per_s counter, not the
// benchmark's own timing. A zero figure marks the run as an error but is still recorded.
void RunWrk(benchmark::State& state, const std::string& url, bool post)
{
    double rps = 0;
    for (auto _ : state)
        rps = Wrk(url, post);
    if (rps == 0)
        state.SkipWithError("wrk gave no figure");
    state.counters["requests_per_s"] = rps;
}

std::string WebUrl(bool https, const std::string& path)
{
    return (https ? "https://127.0.0.1:" + std::to_string(Web().web->HttpsPort())
                  : "http://127.0.0.1:" + std::to_string(Web().web->HttpPort())) +
           path;
}

void BM_WrkFile(benchmark::State& state)
{
    RunWrk(state, WebUrl(state.range(0) != 0, "/k1.bin"), false);
}
void BM_WrkLogout(benchmark::State& state)
{
    RunWrk(state, WebUrl(state.range(0) != 0, "/basic-api/logout"), true);
}
// The python server lives only for this benchmark, and it is killed when `python` leaves scope at
// the function's end.
void BM_WrkFile_PythonBaseline(benchmark::State& state)
{
    const bool https = state.range(0) != 0;
    CPythonServer python(https);
    if (python.Port() == 0)
    {
        state.SkipWithError("python3 http.server did not start");
        return;
    }
    RunWrk(state, std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(python.Port()) + "/k1.bin",
           false);
}
// One iteration each, since a single wrk run already lasts 3 s; Arg 0 is HTTP and Arg 1 is HTTPS.
BENCHMARK(BM_WrkFile)->ArgName("https")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkLogout)->ArgName("https")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkFile_PythonBaseline)->ArgName("https")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A sink that counts the bytes of every connection it accepts.
class CCountingSink
{
public:
    // Members are built in declaration order (m_nBytes, m_io, m_Acceptor, m_bStop, m_Thread), so
    // the acceptor is bound on a loopback port before Run starts on its thread.
    CCountingSink() : m_Acceptor(m_io, {boost::asio::ip::address_v4::loopback(), 0}), m_Thread([this] { Run(); }) {}
    ~CCountingSink()
    {
        // Run rechecks m_bStop at least every 50 ms, its poll timeout, so join returns soon after.
        m_bStop = true;
        m_Thread.join();
    }
    uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }
    std::atomic<uint64_t> m_nBytes{0};

private:
    // One thread polls the acceptor and every peer together. A new connection is accepted, and
    // each readable peer is received in reads of up to 1 MiB into the shared counter. A recv of 0
    // or an error, which also follows POLLHUP or POLLERR, closes that peer.
    void Run()
    {
        std::vector<int> peers;
        std::vector<char> buffer(1 << 20);
        while (!m_bStop)
        {
            std::vector<pollfd> fds{{m_Acceptor.native_handle(), POLLIN, 0}};
            for (int p : peers)
                fds.push_back({p, POLLIN, 0});
            // A timeout or poll error just loops back to the stop check.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                peers.push_back(::accept(m_Acceptor.native_handle(), nullptr, nullptr));
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents)
                {
                    const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                    if (n > 0)
                        m_nBytes += n;
                    else
                    {
                        ::close(fds[i].fd);
                        // fds is rebuilt from peers every round, so removing from peers here does
                        // not disturb the walk over fds.
                        std::erase(peers, fds[i].fd);
                    }
                }
        }
        for (int p : peers)
            ::close(p);
    }
    boost::asio::io_context m_io;
    tcp::acceptor m_Acceptor;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

constexpr size_t kBlock = 65536;
// Each iteration sends 16 × 64 KiB = 1 MiB.
constexpr int kBlocksPerIteration = 16;

// Whether the counter reached the target within 30 s.
bool WaitFor(const std::atomic<uint64_t>& counter, uint64_t target)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (counter < target && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    return counter >= target;
}

// Upgrades a WebSocket on the web server's HTTP port to a relay toward the sink. An Origin that
// matches the host and a cookie holding a freshly issued token go in the handshake.
void BM_RelayToSink(benchmark::State& state)
{
    CCountingSink sink;
    boost::asio::io_context io;
    boost::beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), Web().web->HttpPort()});
    const std::string host = "127.0.0.1:" + std::to_string(Web().web->HttpPort());
    // The token comes straight from the layer's token store, so no login exchange is needed.
    const std::string cookie = "orvane_relay=" + Web().web->Layer()->m_Tokens.Issue();
    ws.set_option(boost::beast::websocket::stream_base::decorator([&](boost::beast::websocket::request_type& req) {
        req.set(boost::beast::http::field::origin, "http://" + host);
        req.set(boost::beast::http::field::cookie, cookie);
    }));
    boost::system::error_code ec;
    ws.handshake(host, "/websockify/127.0.0.1:" + std::to_string(sink.Port()), ec);
    if (ec)
    {
        state.SkipWithError("the relay refused the upgrade");
        return;
    }
    ws.binary(true);
    const std::string block(kBlock, 'r');
    uint64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlocksPerIteration; ++i)
            ws.write(boost::asio::buffer(block));
        sent += kBlock * kBlocksPerIteration;
        // sent is cumulative and so is the sink's count, so each wait covers this iteration's 1
        // MiB arriving through the relay, not just being written.
        if (!WaitFor(sink.m_nBytes, sent))
        {
            state.SkipWithError("the sink stopped receiving");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    ws.close(boost::beast::websocket::close_code::normal, ec);
}
// The same loop and wait, writing straight to a socket connected to the sink.
void BM_RelayToSink_DirectTcpBaseline(benchmark::State& state)
{
    CCountingSink sink;
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), sink.Port()});
    const std::string block(kBlock, 'r');
    uint64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlocksPerIteration; ++i)
            boost::asio::write(s, boost::asio::buffer(block));
        sent += kBlock * kBlocksPerIteration;
        if (!WaitFor(sink.m_nBytes, sent))
        {
            state.SkipWithError("the sink stopped receiving");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}
// Real time, because the relaying and counting happen on other threads that the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_RelayToSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayToSink_DirectTcpBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kStreams = 200;

// Builds the "adddisk" notice object for one disk, with the ID changed per round so each notice
// differs.
boost::json::object Notice(int id)
{
    return CWebSocketServer::MakeCommandToSSE(boost::json::object{{"ID", id}, {"Name", "bench disk"}}, 1,
                                              "adddiskresponse", "adddisk");
}

void BM_NoticeTo200Streams(benchmark::State& state)
{
    std::vector<int> fds;
    for (int i = 0; i < kStreams; ++i)
    {
        // Opens 200 raw loopback connections, each asking for an event stream with its own freshly
        // issued token.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(Web().web->HttpPort());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        const std::string request = "GET /basic-api/serversse/connect/" + Web().web->Layer()->m_Tokens.Issue() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Each stream's head first, so that only notices are counted below.
    std::vector<std::string> pending(kStreams);
    std::vector<int> seen(kStreams, 0);
    char buffer[65536];
    // Polls every stream for up to 30 s and appends whatever is readable to that stream's pending
    // text. In head mode, a stream counts once its HTTP head, up to the first blank line, is
    // stripped. Otherwise it must have at least `want` data events. Returns whether all 200 got
    // there.
    auto pump = [&](int want, bool head) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        int done = 0;
        while (done < kStreams && std::chrono::steady_clock::now() < end)
        {
            std::vector<pollfd> ps;
            for (int fd : fds)
                ps.push_back({fd, POLLIN, 0});
            ::poll(ps.data(), ps.size(), 50);
            // done is recounted from zero on each pass, since seen already holds each stream's
            // running total.
            done = 0;
            for (int i = 0; i < kStreams; ++i)
            {
                if (ps[i].revents & POLLIN)
                {
                    const ssize_t n = ::recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0)
                        pending[i].append(buffer, n);
                }
                if (head)
                {
                    const size_t at = pending[i].find("\r\n\r\n");
                    if (at != std::string::npos)
                        pending[i].erase(0, at + 4), seen[i] = 1;
                    done += seen[i] == 1;
                    continue;
                }
                // Splits pending on blank lines and counts only events that start with "data:".
                // For example, "data: {..}\n\n: ping\n\n" adds 1 and drops both events.
                for (size_t at; (at = pending[i].find("\n\n")) != std::string::npos;)
                {
                    seen[i] += pending[i].compare(0, 5, "data:") == 0;
                    pending[i].erase(0, at + 2);
                }
                done += seen[i] >= want;
            }
        }
        return done == kStreams;
    };
    if (!pump(0, true))
    {
        state.SkipWithError("not every event stream opened");
        for (int fd : fds)
            ::close(fd);
        return;
    }
    // seen is reset after the heads, so it now counts notices only. Round r then expects r notices
    // per stream.
    std::fill(seen.begin(), seen.end(), 0);
    int round = 0;
    for (auto _ : state)
    {
        ++round;
        // One push goes to all streams. The timed round lasts until every one of the 200 has
        // received it.
        Web().web->SendSSEFormat(Notice(round), std::string(), false);
        if (!pump(round, false))
        {
            state.SkipWithError("a notice did not reach every stream");
            break;
        }
    }
    for (int fd : fds)
        ::close(fd);
}
// Serialises the same notice 200 times, framed as "data: …\n\n", with no sockets involved.
void BM_NoticeTo200Streams_SerialiseBaseline(benchmark::State& state)
{
    int round = 0;
    size_t bytes = 0;
    for (auto _ : state)
    {
        const boost::json::object notice = Notice(++round);
        for (int i = 0; i < kStreams; ++i)
        {
            std::string text = "data: " + boost::json::serialize(notice) + "\n\n";
            bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
    }
    benchmark::DoNotOptimize(bytes);
}
// The push uses real time, since delivery happens on the server's threads. The serialising
// baseline runs entirely on this thread.
BENCHMARK(BM_NoticeTo200Streams)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NoticeTo200Streams_SerialiseBaseline)->Unit(benchmark::kMicrosecond);
}  // namespace
