// CAdminAcceptor: the client service's listener on TCP 3267, through which
// the desktop program (from 127.0.0.1) and peer client services come in.
// Each accepted connection goes to the owner, which gives it its role.
#pragma once

#include <memory>

#include "OrvaneDll/message/TcpAccept.h"
#include "OrvaneInstall/service/AdminConnection.h"

class CAdminClient;
class CSector4KPool;

class CAdminAcceptor : public CTcpAccept<CAdminConnection>
{
public:
    static constexpr uint16_t kPort = 3267;

    CAdminAcceptor(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool, CAdminClient& owner)
        : CTcpAccept<CAdminConnection>(ioContext), m_pSectorPool(std::move(sectorPool)), m_Owner(owner)
    {
    }

    bool OnAccept(ConnPtr conn) override;
    ConnPtr MakeNewConnect() override;

private:
    std::shared_ptr<CSector4KPool> m_pSectorPool;
    CAdminClient& m_Owner;
};
