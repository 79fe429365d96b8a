#pragma once
// The web server object as the management API's service functions see it.
// The API makes it with the first core, starts it after every core start,
// stops and destroys it on request, and lets it keep the console's pending
// status listener until a core exists to take it. CWebServer implements it;
// the API reaches it only through this interface and the installed factory,
// so the core builds and tests without the web side.

// A service-status listener of the management API: status 0 starting,
// 1 started, 2 stopping, 3 stopped; the context given when it was set.
using ORVANEDISK_ServiceStatusFn = void (*)(int status, void* context);

class IWebServerLink {
public:
    virtual ~IWebServerLink() = default;

    // Opens the web listeners (a no-op when they are open); false when
    // nothing could be opened.
    virtual bool Start() = 0;
    // Closes the listeners and every connection; the object stays usable.
    virtual void Stop() = 0;

    // Core status listener 2: the web side's reaction to each status.
    virtual void OnServiceStatusChange(int status) = 0;

    // The console's listener, kept here while no core exists.
    virtual void SetPendingStatusListener(ORVANEDISK_ServiceStatusFn fn, void* context) = 0;
    virtual void GetPendingStatusListener(ORVANEDISK_ServiceStatusFn& fn, void*& context) const = 0;

    // The main setting "Password" changed: every browser is logged out.
    virtual void OnOptionsPasswordChanged() = 0;
};

// Makes the web server object; null when it cannot (nothing is thrown).
using WebServerFactory = IWebServerLink* (*)();

// Installed once by the program that links the web side; with none
// installed the API runs the core alone.
void SetWebServerFactory(WebServerFactory factory);
WebServerFactory GetWebServerFactory();
