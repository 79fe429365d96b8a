// What the service-family tests share: free loopback ports, a settings file
// written beforehand, a recorder of what the listeners and the web server
// object heard, and a web server object that only records.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"

namespace service_test
{
inline uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

inline bool Connects(const char* address, uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4(address), port}, ec);
    return !ec;
}

// The settings file of `folder` with the two listener ports and whatever
// `edit` sets on the main record (tree lock held).
inline bool WriteSettings(const boost::filesystem::path& folder, uint16_t iscsiPort, uint16_t clientPort,
                          const std::function<void(CTreeListDataItem&)>& edit = nullptr)
{
    CiSCSIServer writer(folder);
    {
        boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
        writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, iscsiPort);
        writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, clientPort);
        if (edit)
            edit(*writer.m_Option.m_pOption);
    }
    return writer.m_Option.Save();
}

// Events in the order heard, with the thread each came on.
class CRecorder
{
public:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(event);
        m_Threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Threads.clear();
        return std::move(m_Events);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events.size();
    }
    std::thread::id ThreadOf(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (size_t i = 0; i < m_Events.size(); ++i)
            if (m_Events[i] == event)
                return m_Threads[i];
        return {};
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Events;
    std::vector<std::thread::id> m_Threads;
};

inline CRecorder g_Heard;

// The console's status listener; its context must come back as given.
inline void ConsoleListener(int status, void* context)
{
    g_Heard.Add(std::string(context == &g_Heard ? "console " : "console (wrong context) ") + std::to_string(status));
}

// A web server object that records each call.
class CRecordingWeb : public IWebServerLink
{
public:
    ~CRecordingWeb() override { g_Heard.Add("web deleted"); }
    bool Start() override
    {
        g_Heard.Add("web start");
        return true;
    }
    void Stop() override { g_Heard.Add("web stop"); }
    void OnServiceStatusChange(int status) override { g_Heard.Add("web " + std::to_string(status)); }
    void SetPendingStatusListener(ORVANEDISK_ServiceStatusFn fn, void* context) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_fnPending = fn;
        m_pPendingContext = context;
    }
    void GetPendingStatusListener(ORVANEDISK_ServiceStatusFn& fn, void*& context) const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        fn = m_fnPending;
        context = m_pPendingContext;
    }
    void OnOptionsPasswordChanged() override { g_Heard.Add("web password"); }

    static IWebServerLink* Make() { return new CRecordingWeb(); }

private:
    mutable std::mutex m_Mutex;
    ORVANEDISK_ServiceStatusFn m_fnPending = nullptr;
    void* m_pPendingContext = nullptr;
};
}  // namespace service_test
