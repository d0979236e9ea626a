// TLS straight on a TCP socket: OpenSSL reads and writes the descriptor itself, without the copies
// through a BIO pair and the Conn under it. Internal to tls_conn.cpp, which takes it for Conns
// that MakeTcpConn made.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/net/tls_conn.hpp"

namespace bridge::util::detail {

// A client's view of the server it dials: SNI and the host-name check for a name, the address
// check (and no SNI) for an address literal.
void NameServer(SSL* ssl, const std::string& server_name);

// A failed client handshake's error: the certificate check's own verdict where that refused.
boost::system::error_code HandshakeFailure(SSL* ssl, boost::system::error_code ec);

// TLS over `socket`, which `owner` (a TCP Conn) keeps and closes. A client when `server_name` is
// given, else a server.
std::shared_ptr<TlsConn> MakeTlsOnSocket(ConnPtr owner, boost::asio::ip::tcp::socket& socket,
                                         std::shared_ptr<boost::asio::ssl::context> context,
                                         const std::optional<std::string>& server_name);

}  // namespace bridge::util::detail
