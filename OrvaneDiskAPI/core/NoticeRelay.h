// The core's end of the change notices: the managers hand every notice to
// the core, which passes it to the attached sink (the web server) or drops
// it while none is attached.
#pragma once

#include <shared_mutex>

#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"

class CNoticeRelay final : public CChangeNoticeSink
{
public:
    // Returns once no notice is being handed to the previous sink, so a
    // detached sink (Attach(nullptr)) may be destroyed right after. Never
    // called from inside the sink's own PostChangeNotice.
    void Attach(CChangeNoticeSink* sink)
    {
        std::unique_lock<std::shared_mutex> lock(m_Mutex);
        m_pSink = sink;
    }
    // Notices from many threads pass side by side; the sink only posts.
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        if (m_pSink)
            m_pSink->PostChangeNotice(rows, total, response, command);
    }

private:
    std::shared_mutex m_Mutex;
    CChangeNoticeSink* m_pSink = nullptr;
};
