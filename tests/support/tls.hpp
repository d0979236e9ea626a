// TLS for tests without files: a certificate for "localhost" and 127.0.0.1, made in memory,
// self-signed or from a test authority, a server context that presents it and a client context
// that trusts only it (or its authority), or something else, as the options say.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "util/net/conn.hpp"

namespace bridge::testing {

struct TestTls {
  std::shared_ptr<boost::asio::ssl::context> server;
  std::shared_ptr<boost::asio::ssl::context> client;
  std::string certificate_pem;
};
struct TestTlsOptions {
  std::string names = "DNS:localhost,IP:127.0.0.1";  // subjectAltName
  long valid_from = -3600;                           // seconds from now
  long valid_until = 7 * 24 * 3600;
  bool from_authority = false;  // signed by a test authority, else self-signed
  bool client_trusts = true;    // the client trusts the certificate or its authority
};
TestTls MakeTestTls(const TestTlsOptions& options = {});

// The two TLS layers: OpenSSL straight on a TCP socket (a direct connection), or the stream over
// any Conn (a tunnel through a proxy).
enum class TlsOver { socket, conn };
const char* Name(TlsOver over);
inline void PrintTo(TlsOver over, std::ostream* out) {
  *out << Name(over);
}
// A TCP Conn as MakeTlsClient and MakeTlsServer must see it to take `over`.
util::ConnPtr TlsTransport(util::ConnPtr tcp, TlsOver over);

}  // namespace bridge::testing
