// Conns over asio sockets: TCP, unix-domain and TLS over TCP.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/conn.hpp"

namespace bridge::util {

// The socket must have been created on a strand; its operations run there.
ConnPtr MakeTcpConn(boost::asio::ip::tcp::socket socket);
ConnPtr MakeUnixConn(boost::asio::local::stream_protocol::socket socket);

// TLS client over a connected TCP socket. The handshake (with SNI and the host-name check for
// `server_name`) runs at the first read or write, under that operation's deadline.
ConnPtr MakeTlsClientConn(boost::asio::ip::tcp::socket socket,
                          std::shared_ptr<boost::asio::ssl::context> context,
                          const std::string& server_name);

// A TLS client context that verifies peers against the system trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR).
std::shared_ptr<boost::asio::ssl::context> MakeClientTlsContext();

// "host:port" of an endpoint, IPv6 in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace bridge::util
