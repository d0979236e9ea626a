/*
 * Puts a TLS client on top of an existing Conn and hands the result back as a Conn.
 * TlsClientOverConn wraps the inner connection in a TlsOverConn, sets the name and the certificate
 * checks, and then runs the handshake. Once that succeeds, Read and Write pass through the TLS
 * stream.
 */
#include "util/tls_conn.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/conn_stream.hpp"
#include "util/forwarding_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
// Errors come back as values in a tuple rather than as exceptions.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Reads and writes go through TLS; the rest (close, deadlines, addresses) to the inner Conn.
class TlsOverConn : public ForwardingConn {
 public:
  TlsOverConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> context)
      : ForwardingConn(inner), context_(std::move(context)), stream_(ConnStream(inner), *context_) {}

  asio::ssl::stream<ConnStream>& stream() { return stream_; }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kUseTuple);
    // A peer that drops the connection without the closing TLS alert is reported as an ordinary
    // end of stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    // async_write repeats until the whole buffer is sent or an error occurs.
    auto [ec, n] = co_await asio::async_write(stream_, buffer, kUseTuple);
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> WriteMore(asio::const_buffer buffer) override {
    co_return co_await Write(buffer);
  }
  // A half-close under TLS would cut the record stream; not offered.
  boost::system::error_code CloseWrite() override { return ConnErrc::not_supported; }

 private:
  // Declared before `stream_`, which is built from it: members are initialised in this order and
  // destroyed in reverse.
  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream<ConnStream> stream_;
};

}  // namespace

asio::awaitable<TlsResult> TlsClientOverConn(ConnPtr inner,
                                             std::shared_ptr<asio::ssl::context> context,
                                             std::string server_name) {
  auto conn = std::make_shared<TlsOverConn>(inner, std::move(context));
  boost::system::error_code ec;
  // Parsed only to learn whether the name is an IP address. SNI carries host names alone, so it is
  // set when parsing fails.
  asio::ip::make_address(server_name, ec);
  if (ec) SSL_set_tlsext_host_name(conn->stream().native_handle(), server_name.c_str());
  // These settings must precede the handshake, during which the certificate is checked.
  conn->stream().set_verify_mode(asio::ssl::verify_peer);
  conn->stream().set_verify_callback(asio::ssl::host_name_verification(server_name));
  auto [hec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) {
    // After a failed handshake the inner connection is closed here, and the caller gets a null
    // Conn with the error.
    inner->Close();
    co_return TlsResult{nullptr, Error(hec)};
  }
  co_return TlsResult{conn, {}};
}

}  // namespace bridge::util
