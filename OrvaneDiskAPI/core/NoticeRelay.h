// The core's end of the change notices: the managers hand every notice to
// the core, which passes it to the attached sink (the web server) or drops
// it while none is attached.
#pragma once

#include <condition_variable>
#include <mutex>

#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"

class CNoticeRelay final : public CChangeNoticeSink
{
public:
    // A detach (Attach(nullptr)) returns once no notice is being handed to
    // the old sink, so that sink may be destroyed right after. Notices that
    // start later find no sink, so a steady stream of them cannot hold the
    // detach up. Never called from inside the sink's own PostChangeNotice.
    void Attach(CChangeNoticeSink* sink)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_pSink = sink;
        if (!sink)
            m_Idle.wait(lock, [this] { return m_nInFlight == 0; });
    }
    // Notices from many threads pass side by side; the sink only posts.
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        CChangeNoticeSink* sink;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            sink = m_pSink;
            if (!sink)
                return;
            ++m_nInFlight;
        }
        sink->PostChangeNotice(rows, total, response, command);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (--m_nInFlight == 0)
            m_Idle.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    CChangeNoticeSink* m_pSink = nullptr;
    unsigned m_nInFlight = 0;
};
