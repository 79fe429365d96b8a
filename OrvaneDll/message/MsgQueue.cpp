/*
 * Writes the log entry for a link that closes because its send queue exceeded kSendQueueLimit,
 * with both socket endpoints.
 */
#include "OrvaneDll/message/MsgQueue.h"

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"

void LogSendQueueFull(const wchar_t* link, uint64_t bytes, boost::asio::ip::tcp::socket& socket)
{
    ORVANE_LOG(link << L" send queue full, connect will close, queued bytes:" << bytes << L", Remote IP:"
                    << FormatEndpointW(GetSocketEndpoint(socket, false)) << L", local port:"
                    << FormatEndpointW(GetSocketEndpoint(socket, true)));
}
