// CiSCSIConnectManager: the registry of the server's client computers. This
// part holds the iSCSI listener, the pool of iSCSI connections that have not
// logged in yet, the counter of target session identifying handles, and the
// iSCSI login's request for the computer's session.
//
// The TSIH lock and the pool's own lock are each taken alone.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/message/UnloginConnects.h"

class CiSCSIServer;
class CiSCSISession;
class CiSCSIAcceptor;

class CiSCSIConnectManager
{
public:
    static constexpr int32_t kUnloginLimit = 100;

    // The listener runs on `ioContext` (the acceptors' service).
    CiSCSIConnectManager(CiSCSIServer& server, boost::asio::io_context& ioContext);
    ~CiSCSIConnectManager();
    CiSCSIConnectManager(const CiSCSIConnectManager&) = delete;
    CiSCSIConnectManager& operator=(const CiSCSIConnectManager&) = delete;

    // 1, 2, ..., 65535, 1, ...: never 0.
    int GetNextTSIH();
    // The session of the computer an iSCSI login belongs to; empty when the
    // login is not accepted. The connection leaves the pool of connections
    // not logged in either way.
    std::shared_ptr<CiSCSISession> FindAddSessionIscsi(const std::shared_ptr<CiSCSIConnect>& connection);
    // Removes the connection from the pool of connections not logged in and
    // closes the ones silent for more than a minute; 1 when it was there.
    int DelUnloginIscsiConnect(const std::shared_ptr<CiSCSIConnect>& connection);

    CiSCSIServer& m_Server;
    // The service the listener accepts on; the core gives it its threads.
    boost::asio::io_context& m_AcceptService;
    CUnloginConnects<CiSCSIConnect> m_UnloginIscsi{kUnloginLimit};
    std::shared_ptr<CiSCSIAcceptor> m_iSCSIAcceptor;
    uint16_t m_wTSIH = 0;
    boost::mutex m_TSIHMutex;
};
