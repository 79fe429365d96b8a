/*
 * Helpers of the accept layer: a millisecond sleep for bind retries, a process-wide arrival
 * counter, and error text for log entries.
 */
#include "OrvaneDll/message/TcpAccept.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "OrvaneDll/foundation/stringconvert.h"

namespace tcp_accept
{
void SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t NextArrival()
{
    static std::atomic<uint64_t> next{0};
    // Pre-increment: the first number is 1, never the 0 that m_nAcceptArrival starts with.
    return ++next;
}

std::wstring ErrorText(const boost::system::error_code& ec)
{
    return utf82ws(ec.category().name()) + L":" + std::to_wstring(ec.value());
}
}  // namespace tcp_accept
