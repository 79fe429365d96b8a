// Start-up and stop of the client service process; see ServiceMain.h.
#include "OrvaneInstall/service/ServiceMain.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace
{
pthread_mutex_t condition_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t condition_cond = PTHREAD_COND_INITIALIZER;
bool g_bStopRequested = false;  // under condition_mutex

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void sigHandle(int sig)
{
    ::signal(sig, SIG_IGN);
    pthread_mutex_lock(&condition_mutex);
    g_bStopRequested = true;
    pthread_mutex_unlock(&condition_mutex);
    pthread_cond_signal(&condition_cond);
}

int ServiceMain(const ServiceOptions_& options)
{
    ClientSystem_& system = ClientSystem();
    if (!options.bForeground && system.daemonize() == -1)
        return -1;
    LoadClientSystemFile(system.ProgramFolder() / kClientSystemFileName, system);
    system.raiseCoreLimit();
    system.setCorePattern();
    system.renice(::getpid());

    // The stop signals stay blocked in every thread, the workers included
    // (they inherit the mask), and are taken by sigwait on a thread of their
    // own: a handler that locks condition_mutex while its own thread holds it
    // would never return. A signal that comes during start-up waits, pending,
    // for sigwait. The handler stays for a thread that unblocks them; either
    // way the flag and the condition say stop, and this thread waits on them.
    sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    struct sigaction action {};
    action.sa_handler = sigHandle;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::shared_ptr<CAdminClientBase> client =
        options.makeClient ? options.makeClient() : std::make_shared<CAdminClient>();
    if (!client->Start(1))
    {
        client.reset();
        return 0;
    }
    // Left to the end of the process: it may wait for a signal that never comes.
    std::thread([stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0 || (sig != SIGINT && sig != SIGTERM))
            ;
        sigHandle(sig);  // from here on this stop signal is ignored
    }).detach();
    pthread_mutex_lock(&condition_mutex);
    while (!g_bStopRequested)
        pthread_cond_wait(&condition_cond, &condition_mutex);
    pthread_mutex_unlock(&condition_mutex);
    client->Stop();
    client.reset();
    return 0;
}
