// The TLS client: a decorator over any Conn (a direct connection, or a tunnel through a proxy).
// Over a Conn of MakeTcpConn, OpenSSL reads and writes its socket itself, which costs less CPU
// per byte; the behaviour is the same.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

class TlsConn : public Conn {
 public:
  // Runs the handshake now if it has not run. Like a Read or Write that starts it, it is bounded
  // by the write deadline (both directions of the handshake) and ends with the cancellation of
  // the awaiting coroutine; a failed handshake fails every later operation.
  virtual boost::asio::awaitable<Error> Handshake() = 0;
};

// TLS client over `inner`, with SNI and the host-name check for `server_name` (address literals
// are checked, never sent as SNI). The handshake runs at the first Read or Write, under that
// operation's deadline. A Write that fails or is cancelled leaves the record stream cut, so
// every later Write fails with the same error; reads go on. No half-close.
std::shared_ptr<TlsConn> MakeTlsClient(ConnPtr inner,
                                       std::shared_ptr<boost::asio::ssl::context> context,
                                       const std::string& server_name);

// The server side, for tests and stand-ins: the context carries the certificate.
std::shared_ptr<TlsConn> MakeTlsServer(ConnPtr inner,
                                       std::shared_ptr<boost::asio::ssl::context> context);

// A TLS client context that verifies peers against the system trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR).
std::shared_ptr<boost::asio::ssl::context> MakeClientTlsContext();

// Why a server's certificate was refused: OpenSSL's verify result, as a code of its own.
const boost::system::error_category& x509_category();

}  // namespace bridge::util
