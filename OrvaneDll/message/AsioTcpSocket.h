// AsioTcpSocket: a bare pooled TCP socket, for listeners whose accepted
// connection is handed on as a socket alone.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

class AsioTcpSocket : public std::enable_shared_from_this<AsioTcpSocket>
{
public:
    explicit AsioTcpSocket(boost::asio::io_context& ioContext) : m_socket(ioContext) {}
    // Pending operations complete with operation_aborted; the descriptor goes.
    ~AsioTcpSocket()
    {
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }
    AsioTcpSocket(const AsioTcpSocket&) = delete;
    AsioTcpSocket& operator=(const AsioTcpSocket&) = delete;

    boost::asio::ip::tcp::socket& socket() { return m_socket; }

    boost::asio::ip::tcp::socket m_socket;
};
