/*
 * Wraps an asio stream socket, TCP or unix-domain, as a Conn. Reads serve bytes kept from a
 * cancelled read first, then check the deadline, then go to the socket; reads and writes can try a
 * non-blocking system call before they wait in the event loop. Each direction has its own
 * IoDirection with the deadline and the cancellation slot of the operation under way, Begin coming
 * before the wait and End after it. Closing and deadline changes are dispatched to the socket's
 * executor, while the closed flag is set at once.
 */
#include "util/net/socket_conn.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/net/io_direction.hpp"
#include "util/net/read_stash.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;

// Errors come back as the first element of a tuple instead of as exceptions, so each operation can
// pass its error through End before returning it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto socket_base_wait_read = asio::socket_base::wait_read;

template <typename Socket>
class SocketConn : public Conn, public std::enable_shared_from_this<SocketConn<Socket>> {
 public:
  SocketConn(std::string local, std::string remote, Socket socket)
      : socket_(std::move(socket)),
        read_(socket_.get_executor()),
        write_(socket_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    co_return co_await ReadInto(std::span<const asio::mutable_buffer>(&buffer, 1));
  }

  asio::awaitable<IoResult> ReadV(std::span<const asio::mutable_buffer> buffers) override {
    co_return co_await ReadInto(buffers);
  }

  // Kept bytes count as readable even when the deadline has passed, because the stash is checked
  // first. Nothing is consumed here.
  asio::awaitable<error_code> WaitReadable() override {
    if (closed_) co_return ConnErrc::closed;
    if (!stash_.empty()) co_return error_code{};
    if (Passed(read_.deadline())) co_return ConnErrc::timeout;
    auto state = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(state)) co_return asio::error::operation_aborted;
    // The caller's cancellation goes through read_, whose slot is the one bound to the wait. The
    // hook also records that it fired, which is checked once the wait is over.
    CancelHook hook(state.slot(), [this](asio::cancellation_type t) { read_.Cancel(t); });
    read_.Begin(*this);
    auto [ec] = co_await socket_.async_wait(socket_base_wait_read,
                                            asio::bind_cancellation_slot(read_.slot(), kUseTuple));
    ec = read_.End(ec, closed_);
    if (hook.fired()) co_return asio::error::operation_aborted;
    co_return ec;
  }

  IoResult TryRead(asio::mutable_buffer buffer) override {
    return TryReadInto(std::span<const asio::mutable_buffer>(&buffer, 1));
  }

  bool ReadReady() override {
    if (closed_ || !stash_.empty()) return true;
    // A peek that does not wait: 0 is the end of stream, EAGAIN an idle connection.
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream and hard errors count as ready too, since a read would then return without
    // waiting.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (Passed(write_.deadline())) co_return IoResult{ConnErrc::timeout, 0};
    auto state = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(state)) co_return IoResult{asio::error::operation_aborted, 0};
    // Most writes fit in the socket's buffer: sent at once, they cost one system call and no
    // trip through the event loop.
    std::size_t sent = 0;
    // With another write pending, a direct send could put its bytes into the middle of that
    // write's data.
    if (!write_.pending()) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
      // could end the process.
      ssize_t n = ::send(socket_.native_handle(), buffer.data(), buffer.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        if (sent == buffer.size()) co_return IoResult{{}, sent};
        // Only the rest goes to the event loop: if 4000 of 10000 bytes were sent, async_write gets
        // the last 6000. EAGAIN and EINTR leave the buffer whole and take the same path.
        buffer += sent;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return IoResult{error_code(errno, boost::system::system_category()), 0};
      }
    }
    CancelHook hook(state.slot(), [this](asio::cancellation_type t) { write_.Cancel(t); });
    write_.Begin(*this);
    auto [ec, n] = co_await asio::async_write(
        socket_, buffer, asio::bind_cancellation_slot(write_.slot(), kUseTuple));
    ec = write_.End(ec, closed_);
    // A write that finished in spite of the cancellation is still reported as a success, because
    // its bytes are already out.
    if (hook.fired() && ec) ec = asio::error::operation_aborted;
    // The count covers both stages, so after a failure it still tells how much the socket
    // accepted.
    co_return IoResult{ec, sent + n};
  }

  // Never waits. would_block means that nothing was taken, be it for a full socket buffer, a
  // pending write, a passed deadline or an empty list. A success may be partial, so the caller has
  // to go on from the returned count.
  IoResult TryWrite(std::span<const asio::const_buffer> buffers) override {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    if (write_.pending() || Passed(write_.deadline()) || buffers.empty())
      return IoResult{asio::error::would_block, 0};
    constexpr std::size_t kMost = 8;
    iovec parts[kMost];
    // Buffers beyond the eighth are left out of this call; the count returned never includes them.
    std::size_t count = std::min(buffers.size(), kMost);
    // iovec has no const form, but sendmsg only reads through these pointers.
    for (std::size_t i = 0; i < count; ++i)
      parts[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return IoResult{asio::error::would_block, 0};
    return IoResult{error_code(errno, boost::system::system_category()), 0};
  }

  error_code Close() override {
    // The exchange lets exactly one caller go on to close the socket; later calls get
    // ConnErrc::closed. Operations started from now on see the flag even if the dispatched close
    // has yet to run.
    if (closed_.exchange(true)) return ConnErrc::closed;
    // The socket is touched on its own executor, and `self` keeps the object alive until the
    // handler has run. Closing the socket also ends the asynchronous operations waiting on it.
    asio::dispatch(socket_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->socket_.close(ignored);
      self->read_.StopTimer();
      self->write_.StopTimer();
    });
    return {};
  }

  // Shuts down the sending side only, so reads can go on. The shutdown's own error is dropped:
  // success here means that it was handed to the executor.
  error_code CloseWrite() override {
    if (closed_) return ConnErrc::closed;
    asio::dispatch(socket_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    });
    return {};
  }

  error_code SetReadDeadline(SteadyTime deadline) override {
    return SetDeadlineOf(&SocketConn::read_, deadline);
  }
  error_code SetWriteDeadline(SteadyTime deadline) override {
    return SetDeadlineOf(&SocketConn::write_, deadline);
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor get_executor() const override {
    // asio's get_executor is not a const member, hence the cast; the socket is not changed.
    return const_cast<Socket&>(socket_).get_executor();
  }

  // For a layer that drives the socket itself; not while anything of this Conn's own is under
  // way or kept.
  Socket* Lend() {
    // Kept bytes have already left the socket, so a layer reading it directly would miss them; a
    // pending operation would compete with that layer for the stream.
    if (closed_ || !stash_.empty() || read_.pending() || write_.pending()) return nullptr;
    return &socket_;
  }

 private:
  // The common path of Read and ReadV: kept bytes, then an immediate attempt if nothing can cancel
  // the caller, then an asynchronous read.
  asio::awaitable<IoResult> ReadInto(std::span<const asio::mutable_buffer> buffers) {
    const asio::mutable_buffer first = buffers.empty() ? asio::mutable_buffer() : buffers[0];
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (!stash_.empty()) {
      if (!co_await ReadyToHandOver()) co_return IoResult{asio::error::operation_aborted, 0};
      // The stash is tested again because it may have changed across the co_await. Only the first
      // buffer is filled from it; a short read is a valid result.
      if (!stash_.empty()) co_return IoResult{{}, stash_.Take(first)};
    }
    if (Passed(read_.deadline())) co_return IoResult{ConnErrc::timeout, 0};
    auto state = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(state)) co_return IoResult{asio::error::operation_aborted, 0};
    // A caller that nothing can cancel (a session's reader) takes what is there at once: no
    // race can be lost between the bytes and their hand-over.
    if (!state.slot().is_connected()) {
      IoResult r = TryReadInto(buffers);
      // Data, end of stream and errors are final; would_block alone goes on to the asynchronous
      // read.
      if (r.ec != asio::error::would_block) co_return r;
    }
    CancelHook hook(state.slot(), [this](asio::cancellation_type t) { read_.Cancel(t); });
    read_.Begin(*this);
    auto [ec, n] = co_await socket_.async_read_some(
        buffers, asio::bind_cancellation_slot(read_.slot(), kUseTuple));
    ec = read_.End(ec, closed_);
    if (hook.fired()) {
      // The caller has gone on without this read; what it took waits for the next one.
      std::size_t left = n;
      for (const auto& buffer : buffers) {
        const std::size_t kept = std::min(left, buffer.size());
        stash_.Keep(buffer.data(), kept);
        left -= kept;
      }
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    co_return IoResult{ec, n};
  }

  // Makes ReadInto's checks in the same order but never suspends, so it can serve both TryRead and
  // the immediate attempt.
  IoResult TryReadInto(std::span<const asio::mutable_buffer> buffers) {
    const asio::mutable_buffer first = buffers.empty() ? asio::mutable_buffer() : buffers[0];
    if (closed_) return IoResult{ConnErrc::closed, 0};
    if (!stash_.empty()) return IoResult{{}, stash_.Take(first)};
    if (Passed(read_.deadline())) return IoResult{ConnErrc::timeout, 0};
    constexpr std::size_t kMost = 4;
    iovec parts[kMost];
    std::size_t count = 0, total = 0;
    for (const auto& buffer : buffers) {
      // Further buffers stay unfilled, which the returned count shows as a short read.
      if (count == kMost) break;
      parts[count++] = iovec{buffer.data(), buffer.size()};
      total += buffer.size();
    }
    // With no room to fill, recvmsg could return 0, which would be taken for the end of the stream
    // below.
    if (total == 0) return IoResult{};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n > 0) return IoResult{{}, static_cast<std::size_t>(n)};
    if (n == 0) return IoResult{asio::error::eof, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return IoResult{asio::error::would_block, 0};
    return IoResult{error_code(errno, boost::system::system_category()), 0};
  }

  // Picks the direction by member pointer and sets it on the executor, where the operations run.
  // Called from elsewhere, it may return before the deadline is in force.
  error_code SetDeadlineOf(IoDirection SocketConn::*member, SteadyTime deadline) {
    asio::dispatch(socket_.get_executor(), [self = this->shared_from_this(), member, deadline] {
      ((*self).*member).SetDeadline(deadline, *self);
    });
    return {};
  }

  // Must stay declared before read_ and write_: members are initialised in this order, and both
  // take their executor from the socket.
  Socket socket_;
  IoDirection read_;
  IoDirection write_;
  ReadStash stash_;
  // Atomic because Close sets it on the caller's thread, which need not be the one running the
  // socket's operations.
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
};

template <typename Socket>
std::string EndpointText(const Socket& socket, bool local) {
  error_code ec;
  auto endpoint = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
  // An endpoint that cannot be read, such as that of a peer already gone, gives an empty text and
  // does not fail the construction.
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
  // Sends small writes without waiting to merge them. It is a matter of latency only, so a failure
  // is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  // Both texts are taken before the socket is moved away, and remain available after it is closed.
  std::string local = EndpointText(socket, true), remote = EndpointText(socket, false);
  return std::make_shared<SocketConn<tcp::socket>>(std::move(local), std::move(remote),
                                                   std::move(socket));
}

tcp::socket* TcpSocketOf(Conn& conn) {
  // A unix-domain Conn fails this cast too, being another instantiation of the template.
  auto* socket_conn = dynamic_cast<SocketConn<tcp::socket>*>(&conn);
  return socket_conn ? socket_conn->Lend() : nullptr;
}

ConnPtr MakeUnixConn(unix_socket socket) {
  std::string local = EndpointText(socket, true), remote = EndpointText(socket, false);
  return std::make_shared<SocketConn<unix_socket>>(std::move(local), std::move(remote),
                                                   std::move(socket));
}

}  // namespace bridge::util
