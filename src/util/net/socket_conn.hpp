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

// "host:port" of an endpoint, IPv6 in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace bridge::util
