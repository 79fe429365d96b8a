#include "OrvaneDll/message/TcpAccept.h"

#include <chrono>
#include <thread>

#include "OrvaneDll/foundation/stringconvert.h"

namespace tcp_accept
{
void SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::wstring ErrorText(const boost::system::error_code& ec)
{
    return utf82ws(ec.category().name()) + L":" + std::to_wstring(ec.value());
}
}  // namespace tcp_accept
