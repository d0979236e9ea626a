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

namespace bridge::util {
namespace {

namespace asio = boost::asio;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class TlsOverConn : public Conn {
 public:
  TlsOverConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> context)
      : inner_(inner), context_(std::move(context)), stream_(ConnStream(inner), *context_) {}

  asio::ssl::stream<ConnStream>& stream() { return stream_; }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kUseTuple);
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, kUseTuple);
    co_return IoResult{ec, n};
  }
  boost::system::error_code Close() override { return inner_->Close(); }
  boost::system::error_code SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  boost::system::error_code SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 private:
  ConnPtr inner_;
  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream<ConnStream> stream_;
};

}  // namespace

asio::awaitable<TlsResult> TlsClientOverConn(ConnPtr inner,
                                             std::shared_ptr<asio::ssl::context> context,
                                             std::string server_name) {
  auto conn = std::make_shared<TlsOverConn>(inner, std::move(context));
  boost::system::error_code ec;
  asio::ip::make_address(server_name, ec);
  if (ec) SSL_set_tlsext_host_name(conn->stream().native_handle(), server_name.c_str());
  conn->stream().set_verify_mode(asio::ssl::verify_peer);
  conn->stream().set_verify_callback(asio::ssl::host_name_verification(server_name));
  auto [hec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) {
    inner->Close();
    co_return TlsResult{nullptr, Error(hec)};
  }
  co_return TlsResult{conn, {}};
}

}  // namespace bridge::util
