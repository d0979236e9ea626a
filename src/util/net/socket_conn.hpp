// Conns over asio sockets: TCP and unix-domain.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

// The socket must have been created on a strand; its operations run there.
ConnPtr MakeTcpConn(boost::asio::ip::tcp::socket socket);
ConnPtr MakeUnixConn(boost::asio::local::stream_protocol::socket socket);

// The socket of a Conn that MakeTcpConn made, for a layer that reads and writes it itself (TLS):
// null for any other Conn, or one that has an operation under way or bytes kept. The Conn still
// owns the socket and closes it; its own reads and writes must not be used meanwhile.
boost::asio::ip::tcp::socket* TcpSocketOf(Conn& conn);

// "host:port" of an endpoint, IPv6 in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace bridge::util
