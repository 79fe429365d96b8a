// What the web side needs of the management API: the current server core,
// held for as long as a web command or an attachment uses it, and the start
// and stop of the core that a browser may ask for. The program binds it to
// the API's service functions; tests bind it to a core of their own.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

class CiSCSIServer;

class IWebCoreHost
{
public:
    virtual ~IWebCoreHost() = default;
    // The API's current core, counted as one more holder; empty when none.
    virtual std::shared_ptr<CiSCSIServer> CurrentCore() = 0;
    virtual bool IsCoreStarted() = 0;
    // A new core made and started when none runs: the start's result, else 0.
    virtual int StartCore() = 0;
    // The running core stopped and deleted (the web side keeps running):
    // non-zero when there was one.
    virtual int StopCore() = 0;
    // The status fields of the server row (started: the live status, else
    // the stopped one); none until the status reports exist.
    virtual boost::json::object StatusFields(const std::shared_ptr<CiSCSIServer>& core) { return {}; }
};

// The host the factory's web server uses; set once by the program.
void SetWebCoreHost(std::shared_ptr<IWebCoreHost> host);
std::shared_ptr<IWebCoreHost> GetWebCoreHost();
