#include "util/net/tls_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/net/conn_stream.hpp"
#include "util/net/handshake_once.hpp"
#include "util/net/read_stash.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/tls_socket_conn.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The inner Conn carries the deadlines: a TLS read is bounded by the read deadline, a write by
// the write deadline, the handshake by the deadline of the operation that starts it.
class TlsOverConn : public TlsConn, public std::enable_shared_from_this<TlsOverConn> {
 public:
  // A client when `server_name` is given, else a server.
  TlsOverConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> context,
              const std::optional<std::string>& server_name)
      : inner_(std::move(inner)),
        context_(std::move(context)),
        stream_(ConnStream(inner_), *context_),
        role_(server_name ? asio::ssl::stream_base::client : asio::ssl::stream_base::server) {
    if (!server_name) return;
    detail::NameServer(stream_.native_handle(), *server_name);
    stream_.set_verify_mode(asio::ssl::verify_peer);
  }

  asio::awaitable<Error> Handshake() override {
    auto self = shared_from_this();
    co_return Error(co_await EnsureHandshake(write_deadline_));
  }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto self = shared_from_this();
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (!stash_.empty()) {
      if (!co_await ReadyToHandOver()) co_return IoResult{asio::error::operation_aborted, 0};
      if (!stash_.empty()) co_return IoResult{{}, stash_.Take(buffer)};
    }
    if (error_code ec = co_await EnsureHandshake(read_deadline_)) co_return IoResult{ec, 0};
    // A cancelled coroutine's next co_await would throw.
    if (IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer, kUseTuple);
    if (IsCancelled(co_await asio::this_coro::cancellation_state)) {
      stash_.Keep(buffer.data(), n);
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    // A peer that closes without close_notify ends the stream as far as we are concerned.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    auto self = shared_from_this();
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (write_failed_) co_return IoResult{write_failed_, 0};
    if (error_code ec = co_await EnsureHandshake(write_deadline_)) co_return IoResult{ec, 0};
    if (IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    auto [ec, n] = co_await asio::async_write(stream_, buffer, kUseTuple);
    if (ec) write_failed_ = ec;
    co_return IoResult{ec, n};
  }

  error_code Close() override {
    if (closed_.exchange(true)) return ConnErrc::closed;
    return inner_->Close();
  }
  bool ReadReady() override { return closed_ || !stash_.empty() || inner_->ReadReady(); }
  // A half-close under TLS would cut the record stream; not offered.
  error_code CloseWrite() override { return ConnErrc::not_supported; }

  error_code SetReadDeadline(SteadyTime deadline) override {
    asio::dispatch(get_executor(), [self = shared_from_this(), deadline] {
      self->read_deadline_ = deadline;
      // The handshake's bound stays until it ends.
      if (!self->handshake_.Running()) (void)self->inner_->SetReadDeadline(deadline);
    });
    return {};
  }
  error_code SetWriteDeadline(SteadyTime deadline) override {
    asio::dispatch(get_executor(), [self = shared_from_this(), deadline] {
      self->write_deadline_ = deadline;
      if (!self->handshake_.Running()) (void)self->inner_->SetWriteDeadline(deadline);
    });
    return {};
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 private:
  // Runs the handshake once, with `deadline` on both directions of the inner Conn; an
  // operation that arrives meanwhile waits for it.
  asio::awaitable<error_code> EnsureHandshake(SteadyTime deadline) {
    if (auto settled = co_await handshake_.WaitOrStart(deadline)) co_return *settled;
    (void)inner_->SetReadDeadline(deadline);
    (void)inner_->SetWriteDeadline(deadline);
    auto [ec] = co_await stream_.async_handshake(role_, kUseTuple);
    (void)inner_->SetReadDeadline(read_deadline_);
    (void)inner_->SetWriteDeadline(write_deadline_);
    if (ec && role_ == asio::ssl::stream_base::client)
      ec = detail::HandshakeFailure(stream_.native_handle(), ec);
    handshake_.Finish(ec);
    if (ec) (void)inner_->Close();
    co_return ec;
  }

  ConnPtr inner_;
  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream<ConnStream> stream_;
  const asio::ssl::stream_base::handshake_type role_;
  SteadyTime read_deadline_ = kNoDeadline;
  SteadyTime write_deadline_ = kNoDeadline;
  HandshakeOnce handshake_;
  error_code write_failed_;
  ReadStash stash_;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace detail {

void NameServer(SSL* ssl, const std::string& server_name) {
  error_code ec;
  asio::ip::make_address(server_name, ec);
  // OpenSSL checks the name itself, so that a mismatch has its own verify result. Names go out
  // as SNI; address literals never do.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  }
}

error_code HandshakeFailure(SSL* ssl, error_code ec) {
  // A refused certificate says why ("certificate has expired"), not only that it was refused.
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return error_code(static_cast<int>(verified), x509_category());
  return ec;
}

}  // namespace detail

const boost::system::error_category& x509_category() {
  struct Category : boost::system::error_category {
    const char* name() const noexcept override { return "x509"; }
    std::string message(int value) const override {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(value);
    }
  };
  static const Category category;
  return category;
}

// A plain TCP Conn gets TLS straight on its socket; any other (a tunnel through a proxy, a test
// double) the stream over the Conn.
std::shared_ptr<TlsConn> MakeTlsClient(ConnPtr inner, std::shared_ptr<asio::ssl::context> context,
                                       const std::string& server_name) {
  if (asio::ip::tcp::socket* socket = TcpSocketOf(*inner))
    return detail::MakeTlsOnSocket(std::move(inner), *socket, std::move(context), server_name);
  return std::make_shared<TlsOverConn>(std::move(inner), std::move(context), server_name);
}

std::shared_ptr<TlsConn> MakeTlsServer(ConnPtr inner, std::shared_ptr<asio::ssl::context> context) {
  if (asio::ip::tcp::socket* socket = TcpSocketOf(*inner))
    return detail::MakeTlsOnSocket(std::move(inner), *socket, std::move(context), std::nullopt);
  return std::make_shared<TlsOverConn>(std::move(inner), std::move(context), std::nullopt);
}

std::shared_ptr<asio::ssl::context> MakeClientTlsContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ignored;
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

}  // namespace bridge::util
