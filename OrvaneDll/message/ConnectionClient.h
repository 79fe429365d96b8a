// CConnectionClient: a console's connection to the console service. It
// carries the console's login state and passes every message to its manager;
// closing takes it out of the manager's list first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "OrvaneDll/message/Connection.h"

class CConnectionManager;

class CConnectionClient : public CConnection
{
public:
    CConnectionClient(boost::asio::io_context& ioContext, CConnectionManager& manager);
    ~CConnectionClient() override;

    // Leaves the manager's list (once: only while the socket is open), then closes.
    void Close() override;
    bool handle_message(CMessage& msg) override;

    void Start();
    // Throws std::bad_weak_ptr when the connection is not owned.
    std::shared_ptr<CConnectionClient> get_shared_from_this();

    CConnectionManager& m_manager;
    // Non-zero while a console is logged in (set by the console service);
    // read by broadcasts on other threads.
    std::atomic<uint32_t> m_nLogin{0};
    // Given by the manager when it lists the connection: from 1 on, never
    // reused, so work that outlives a console can name it without holding it.
    std::atomic<uint64_t> m_nSerial{0};
};
