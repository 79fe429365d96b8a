// The core's end of the change notices: the managers hand every notice to
// the core, which passes it to the attached sink (the web server) or drops
// it while none is attached.
#pragma once

#include <atomic>

#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"

class CNoticeRelay final : public CChangeNoticeSink
{
public:
    // The sink must stay alive until it is detached (Attach(nullptr)).
    void Attach(CChangeNoticeSink* sink) { m_pSink.store(sink); }
    void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                          const std::string& command) override
    {
        if (CChangeNoticeSink* sink = m_pSink.load())
            sink->PostChangeNotice(rows, total, response, command);
    }

private:
    std::atomic<CChangeNoticeSink*> m_pSink{nullptr};
};
