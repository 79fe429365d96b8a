// The start-up of the client service process: daemon, core dumps, priority,
// the stop signals, the root object, the wait for a stop signal and the stop.
#pragma once

#include <functional>
#include <memory>

class CAdminClientBase;

struct ServiceOptions_
{
    bool bForeground = false;  // no daemon(): stays attached to its starter
    // Makes the root object; empty: a CAdminClient.
    std::function<std::shared_ptr<CAdminClientBase>()> makeClient;
};

// -1 when the process cannot become a daemon, else 0.
int ServiceMain(const ServiceOptions_& options);

// Handler of SIGINT and SIGTERM: ignores further ones and wakes the main
// thread's wait.
void sigHandle(int sig);
