/*
 * Turns asio TCP, unix-domain and TLS sockets into Conns whose operations return error codes and
 * obey deadlines. An operation first checks for closure and a past deadline; then Begin marks its
 * direction pending and arms the timer, and after the socket wait End translates the result. Reads
 * and writes have separate Direction states, so a timeout cancels only its own side. Close and the
 * deadline setters reach this state through the stream's executor, where the operations must run
 * too.
 */
#include "util/socket_conn.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using tls_stream = asio::ssl::stream<tcp::socket>;

// With as_tuple a failed wait returns its error code as a value instead of throwing, so that End
// can translate it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The deadline machinery of one direction. The timer is armed lazily and left running between
// operations, so that renewing a deadline before every write (as the multiplexer does) costs no
// timer operation; when it fires it re-checks the current deadline.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  SteadyTime deadline = kNoDeadline;
  SteadyTime armed_at = kNoDeadline;  // what the timer waits for; kNoDeadline when idle
  // Goes up with each new wait, so that the handler of a replaced wait can tell it is stale.
  std::uint64_t arm_generation = 0;
  asio::cancellation_signal signal;
  bool pending = false;
  // Lets End tell an abort caused by the deadline from one caused by Close; Begin clears it for
  // each operation.
  bool timed_out = false;

  bool Expired() const {
    return deadline != kNoDeadline && deadline <= std::chrono::steady_clock::now();
  }
};

// Objects must be owned by a shared_ptr: closing, setting a deadline and arming the timer call
// shared_from_this, which throws without one.
template <typename Stream>
class StreamConn : public Conn, public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, tls_stream>;

  template <typename... Args>
  explicit StreamConn(std::string local, std::string remote, Args&&... args)
      : stream_(std::forward<Args>(args)...),
        read_(stream_.get_executor()),
        write_(stream_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (read_.Expired()) co_return IoResult{ConnErrc::timeout, 0};
    if constexpr (kTls) {
      // The handshake runs its own Begin and End on this direction, so it has to be over before
      // Begin marks the read itself. If it fails, the read ends with its error and 0 bytes.
      if (error_code ec = co_await Handshake(read_)) co_return IoResult{ec, 0};
    }
    Begin(read_);
    auto [ec, n] = co_await stream_.async_read_some(
        buffer, asio::bind_cancellation_slot(read_.signal.slot(), kUseTuple));
    co_return IoResult{End(read_, ec), n};
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (write_.Expired()) co_return IoResult{ConnErrc::timeout, 0};
    if constexpr (kTls) {
      if (error_code ec = co_await Handshake(write_)) co_return IoResult{ec, 0};
    }
    Begin(write_);
    // async_write goes on until the whole buffer is sent or an error occurs; in the latter case n
    // tells how much was sent.
    auto [ec, n] = co_await asio::async_write(
        stream_, buffer, asio::bind_cancellation_slot(write_.signal.slot(), kUseTuple));
    co_return IoResult{End(write_, ec), n};
  }

  asio::awaitable<IoResult> WriteMore(asio::const_buffer buffer) override {
    if constexpr (kTls) {
      // MSG_MORE is a flag of the socket send call, which the TLS stream does not offer, so the
      // bytes go out as a normal write.
      co_return co_await Write(buffer);
    } else {
      if (closed_) co_return IoResult{ConnErrc::closed, 0};
      if (write_.Expired()) co_return IoResult{ConnErrc::timeout, 0};
      Begin(write_);
      std::size_t total = 0;
      error_code ec;
      // One send may take only part of the buffer. If 60 of 100 bytes go first, total is 60 and
      // the next pass offers the last 40. An empty buffer skips the loop and succeeds with 0.
      while (total < buffer.size()) {
        // MSG_MORE: the kernel holds these bytes back for the write that follows.
        auto [e, n] = co_await stream_.async_send(
            buffer + total, MSG_MORE, asio::bind_cancellation_slot(write_.signal.slot(), kUseTuple));
        total += n;
        if (e) {
          ec = e;
          break;
        }
      }
      co_return IoResult{End(write_, ec), total};
    }
  }

  error_code Close() override {
    // The exchange lets only the first caller do the teardown; later calls get the closed error.
    if (closed_.exchange(true)) return ConnErrc::closed;
    // The socket is touched only on its executor, so a call from elsewhere returns before the
    // socket is closed. The captured self keeps the object alive until then. Pending operations
    // end with operation_aborted, which End reports as closed.
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->Lowest().close(ignored);
      self->read_.timer.cancel();
      self->write_.timer.cancel();
    });
    return {};
  }

  error_code CloseWrite() override {
    if constexpr (kTls) {
      return ConnErrc::not_supported;
    } else {
      if (closed_) return ConnErrc::closed;
      asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
        error_code ignored;
        self->Lowest().shutdown(asio::socket_base::shutdown_send, ignored);
      });
      return {};
    }
  }

  error_code SetReadDeadline(SteadyTime deadline) override { return SetDeadlineOf(&StreamConn::read_, deadline); }
  error_code SetWriteDeadline(SteadyTime deadline) override { return SetDeadlineOf(&StreamConn::write_, deadline); }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor get_executor() const override {
    return const_cast<Stream&>(stream_).get_executor();
  }

 protected:
  Stream& stream() { return stream_; }

 private:
  auto& Lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The member pointer lets one function serve both directions. On the stream's executor the
  // dispatch runs inline, so the new deadline holds on return; from elsewhere it takes effect
  // later.
  error_code SetDeadlineOf(Direction StreamConn::*member, SteadyTime deadline) {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), member, deadline] {
      Direction& d = (*self).*member;
      d.deadline = deadline;
      // Only a running operation needs the timer now; otherwise Begin arms it from the stored
      // deadline. Clearing a deadline leaves the timer running, and its handler then finds nothing
      // to do.
      if (d.pending && deadline != kNoDeadline) self->EnsureArmed(d);
    });
    return {};
  }

  void Begin(Direction& d) {
    d.pending = true;
    d.timed_out = false;
    if (d.deadline != kNoDeadline) EnsureArmed(d);
  }

  // Makes sure the timer wakes up no later than the deadline.
  void EnsureArmed(Direction& d) {
    // A timer that fires too early is harmless, one that fires too late is not. If it is armed for
    // second 10 and the deadline moves to 30, it stays, fires at 10 and is armed again for 30. If
    // the deadline moves to 5, it must be set anew.
    if (d.armed_at != kNoDeadline && d.armed_at <= d.deadline) return;
    d.armed_at = d.deadline;
    d.timer.expires_at(d.deadline);
    // A weak pointer, so that a timer left running between operations does not keep an abandoned
    // connection alive.
    std::weak_ptr<StreamConn> weak = this->shared_from_this();
    d.timer.async_wait([weak, &d, generation = ++d.arm_generation](error_code ec) {
      auto self = weak.lock();
      // The order matters: d lives inside the connection, so it may be read only once the lock has
      // succeeded. A stale generation must leave armed_at alone, as that now describes the newer
      // wait.
      if (!self || generation != d.arm_generation) return;
      d.armed_at = kNoDeadline;
      // With no operation pending the timer simply goes idle, and the next Begin arms it again.
      if (ec || !d.pending || d.deadline == kNoDeadline || d.timed_out) return;
      if (d.Expired()) {
        // Set before the emit, so that the flag is already in place when the cancelled operation
        // reaches End.
        d.timed_out = true;
        d.signal.emit(asio::cancellation_type::terminal);
      } else {
        self->EnsureArmed(d);
      }
    });
  }

  // Clears pending first, so a timer that fires later cancels nothing. An abort becomes timeout or
  // closed when one of these explains it, with timeout taking precedence; an abort from another
  // source keeps its code.
  error_code End(Direction& d, error_code ec) {
    d.pending = false;
    if (ec == asio::error::operation_aborted) {
      if (d.timed_out) return ConnErrc::timeout;
      if (closed_) return ConnErrc::closed;
    }
    // An operation started on a descriptor that Close has already closed fails with bad_descriptor
    // rather than an abort.
    if (ec && closed_ && ec == asio::error::bad_descriptor) return ConnErrc::closed;
    return ec;
  }

  asio::awaitable<error_code> Handshake(Direction& d) {
    if constexpr (kTls) {
      if (handshake_done_) co_return error_code{};
      Begin(d);
      auto [ec] = co_await stream_.async_handshake(
          asio::ssl::stream_base::client, asio::bind_cancellation_slot(d.signal.slot(), kUseTuple));
      ec = End(d, ec);
      // Set only on success, so later operations skip the handshake only when a session exists.
      if (!ec) handshake_done_ = true;
      co_return ec;
    } else {
      co_return error_code{};
    }
  }

  // Must stay declared before the two directions, whose timers are built from its executor.
  Stream stream_;
  Direction read_;
  Direction write_;
  std::atomic<bool> closed_{false};
  bool handshake_done_ = false;
  std::string local_;
  std::string remote_;
};

// Gives an empty text when the endpoint cannot be read, for example when the peer has already
// disconnected.
template <typename Socket>
std::string EndpointText(const Socket& socket, bool local) {
  error_code ec;
  auto endpoint = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
  if (ec) return {};
  if constexpr (std::is_same_v<Socket, tcp::socket>) {
    return FormatEndpoint(endpoint);
  } else {
    return endpoint.path();
  }
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

ConnPtr MakeTcpConn(tcp::socket socket) {
  error_code ignored;
  // Turns off Nagle's algorithm, so that small writes do not wait for earlier data to be
  // acknowledged. The connection works without it, so a failure is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  // The addresses must be read before the socket is moved into the connection.
  std::string local = EndpointText(socket, true), remote = EndpointText(socket, false);
  return std::make_shared<StreamConn<tcp::socket>>(std::move(local), std::move(remote),
                                                   std::move(socket));
}

ConnPtr MakeUnixConn(unix_socket socket) {
  std::string local = EndpointText(socket, true), remote = EndpointText(socket, false);
  return std::make_shared<StreamConn<unix_socket>>(std::move(local), std::move(remote),
                                                   std::move(socket));
}

namespace {

// Keeps the TLS context alive as long as the stream that uses it.
class TlsConn : public StreamConn<tls_stream> {
 public:
  // The base is built before the member, so `*context` is used before the pointer is moved into
  // context_.
  TlsConn(std::shared_ptr<asio::ssl::context> context, const std::string& server_name,
          std::string local, std::string remote, tcp::socket socket)
      : StreamConn<tls_stream>(std::move(local), std::move(remote), std::move(socket), *context),
        context_(std::move(context)) {
    error_code ec;
    asio::ip::make_address(server_name, ec);
    // Names go out as SNI; address literals are never sent there.
    if (ec) SSL_set_tlsext_host_name(stream().native_handle(), server_name.c_str());
    stream().set_verify_mode(asio::ssl::verify_peer);
    // Chain verification alone would accept a valid certificate issued for another host; this
    // callback also matches it against server_name.
    stream().set_verify_callback(asio::ssl::host_name_verification(server_name));
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace

ConnPtr MakeTlsClientConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                          const std::string& server_name) {
  std::string local = EndpointText(socket, true), remote = EndpointText(socket, false);
  return std::make_shared<TlsConn>(std::move(context), server_name, std::move(local),
                                   std::move(remote), std::move(socket));
}

std::shared_ptr<asio::ssl::context> MakeClientTlsContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ignored;
  // If no trusted roots could be loaded, the error shows up later, as a failed peer verification
  // in the handshake.
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

}  // namespace bridge::util
