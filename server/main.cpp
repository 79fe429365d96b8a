// Orvanedisk: the server program. It becomes a daemon, loads its program
// settings, opens the console port and starts the server core through the
// management API, and sleeps until SIGINT or SIGTERM asks it to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "server/console/ApiCoreHost.h"
#include "server/console/Server.h"

namespace
{
std::mutex condition_mutex;
std::condition_variable condition_cond;
bool g_bStopRequested = false;
// The handler only writes here; a thread turns the byte into the stop
// request, so nothing that is not async-signal-safe runs in the handler and
// a signal that comes before main waits is kept in the pipe.
int g_StopPipe[2] = {-1, -1};

// Closing the deleted cores' readers: bounded, so that a stuck reader
// cannot hold the exit forever.
constexpr auto kCoreDeleteWait = std::chrono::seconds(8);

void SetCoreLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0)
        return;
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &limit) != 0)
    {
        limit.rlim_cur = limit.rlim_max = hard;
        setrlimit(RLIMIT_CORE, &limit);
    }
}

void WaitStopByte()
{
    char byte;
    while (read(g_StopPipe[0], &byte, 1) < 0 && errno == EINTR)
    {
    }
    {
        std::lock_guard<std::mutex> lock(condition_mutex);
        g_bStopRequested = true;
    }
    condition_cond.notify_all();
}
}  // namespace

void sigHandle(int sig)
{
    // A repeated signal has no effect.
    signal(sig, SIG_IGN);
    const int saved = errno;
    const char byte = char(sig);
    [[maybe_unused]] ssize_t n = write(g_StopPipe[1], &byte, 1);
    errno = saved;
}

int main(int, char**)
{
    // Held back from before the fork until the handler is in place, so that
    // a stop asked for during start-up is never the default termination.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (daemon(0, 0) != 0)
        return -1;
    if (pipe2(g_StopPipe, O_CLOEXEC) != 0)
        return -1;
    signal(SIGINT, sigHandle);
    signal(SIGTERM, sigHandle);
    // Children of the shell commands below must not inherit the block.
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    SetCoreLimit();
    [[maybe_unused]] int ignored = system("sysctl -w kernel.core_pattern=dump.%e.%s.%t");
    char renice[64];
    std::snprintf(renice, sizeof(renice), "renice -n -5 -p %d", int(getpid()));
    ignored = system(renice);

    std::thread waker(WaitStopByte);

    auto option = std::make_shared<COptionMain>(false);
    [[maybe_unused]] int changed = chdir(option->GetAppPath().c_str());
    g_OptionMain = option;
    option->Load();

    // The web server comes with the first core and reaches the core through
    // the API, like a console.
    SetWebCoreHost(std::make_shared<CApiCoreHost>());
    SetWebServerFactory(&MakeWebServer);

    auto server = std::make_shared<CServer>();
    if (server->Start())
    {
        {
            std::unique_lock<std::mutex> lock(condition_mutex);
            condition_cond.wait(lock, [] { return g_bStopRequested; });
        }
        server->Stop();
        WaitIscsiServersDeleted(kCoreDeleteWait);
    }
    else
    {
        // Wake the waker so that it can be joined.
        const char byte = 0;
        [[maybe_unused]] ssize_t n = write(g_StopPipe[1], &byte, 1);
    }
    waker.join();
    g_OptionMain.reset();
    server.reset();
    option.reset();
    return 0;
}
