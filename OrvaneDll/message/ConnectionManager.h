// CConnectionManager: the live console connections of the console service.
// It starts them, forgets them when they close, broadcasts to the logged-in
// ones and closes them all on stop.
//
// The mutex is recursive: a connection closed under it (stop_all) takes
// itself out of the list again on the same thread. Lock order: this mutex,
// then a connection's.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <boost/thread/recursive_mutex.hpp>

#include "OrvaneDll/message/ConnectionClient.h"

class CConsoleHandler;
class CMarkup;

class CConnectionManager
{
public:
    explicit CConnectionManager(CConsoleHandler& server);
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    // Lists the connection and starts its reading.
    void start(std::shared_ptr<CConnectionClient> conn);
    void erase(std::shared_ptr<CConnectionClient> conn);
    bool handle_message(CConnectionClient* client, CMessage& msg);

    // To every logged-in connection, each queueing its own copy; true.
    bool SendCommand(uint32_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand(uint32_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4, const void* data,
                     uint32_t length, bool compress);

    // Closes every listed connection once, each on its I/O thread, and
    // returns when they are closed; the list is empty afterwards.
    void stop_all();

    size_t Count();
    // The listed connection with that serial; empty once it has closed.
    std::shared_ptr<CConnectionClient> FindBySerial(uint64_t serial);

    CConsoleHandler& m_server;

private:
    std::list<std::shared_ptr<CConnectionClient>> m_listConnect;
    boost::recursive_mutex m_mutex;
    uint64_t m_nLastSerial = 0;  // under m_mutex
};
