#include "util/net/pipe_conn.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/sync/cancellation.hpp"
#include "util/sync/event.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One direction: a ring of bytes from its writer to its reader. The ring is as large as the
// bytes in it need (a request head takes a few hundred bytes, not the whole capacity) and goes
// when it is drained.
struct Direction {
  std::unique_ptr<char[]> data;
  std::size_t ring = 0;  // the ring's size
  std::size_t start = 0, size = 0;
  bool ended = false;        // the writer closed or half-closed: the reader sees end of stream
  bool reader_gone = false;  // the reader closed: writes fail, bytes are dropped
  Event readable;            // bytes or the end arrived
  Event writable;            // room was made, or the reader went

  std::size_t Put(const char* from, std::size_t n, std::size_t capacity) {
    n = std::min(n, capacity - size);
    if (n == 0) return 0;
    if (size + n > ring) Grow(std::min(capacity, std::max(ring * 2, std::bit_ceil(size + n))));
    const std::size_t at = (start + size) % ring;
    const std::size_t first = std::min(n, ring - at);
    std::memcpy(data.get() + at, from, first);
    std::memcpy(data.get(), from + first, n - first);
    size += n;
    return n;
  }

  std::size_t Take(char* to, std::size_t n) {
    n = std::min(n, size);
    const std::size_t first = std::min(n, ring - start);
    std::memcpy(to, data.get() + start, first);
    std::memcpy(to + first, data.get(), n - first);
    start = (start + n) % ring;
    size -= n;
    if (size == 0) Drop();
    return n;
  }

  void Grow(std::size_t to) {
    std::unique_ptr<char[]> larger(new char[to]);
    if (size > 0) {
      const std::size_t first = std::min(size, ring - start);
      std::memcpy(larger.get(), data.get() + start, first);
      std::memcpy(larger.get() + first, data.get(), size - first);
    }
    data = std::move(larger);
    ring = to;
    start = 0;
  }

  void Drop() {
    data.reset();
    ring = start = size = 0;
  }
};

struct Core {
  Core(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
  asio::any_io_executor executor;
  const std::size_t capacity;
  Direction way[2];  // way[i] carries what end i writes
};

class PipeEnd : public Conn, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(std::shared_ptr<Core> core, int side, std::string local, std::string remote)
      : core_(std::move(core)), side_(side), local_(std::move(local)), remote_(std::move(remote)) {}
  // An end dropped without Close closes as a socket would, on the executor: the peer may be
  // waiting there.
  ~PipeEnd() override {
    if (!closed_)
      asio::dispatch(core_->executor, [core = core_, side = side_] { Shut(*core, side); });
  }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto self = shared_from_this();
    // Bytes are taken only after a turn of the executor has passed since the read began: a
    // race that this read loses is decided by then, and a read cancelled so takes nothing.
    bool handed = false;
    for (;;) {
      if (ReadReady() || Passed(read_deadline_)) {
        if (!handed) {
          handed = true;
          if (!co_await ReadyToHandOver()) co_return IoResult{asio::error::operation_aborted, 0};
          continue;
        }
        co_return TryRead(buffer);
      }
      if (error_code ec = co_await WaitIn(in().readable, read_deadline_)) co_return IoResult{ec, 0};
      handed = true;  // the wake-up was that turn
    }
  }

  asio::awaitable<error_code> WaitReadable() override {
    auto self = shared_from_this();
    while (!ReadReady()) {
      if (error_code ec = co_await WaitIn(in().readable, read_deadline_)) co_return ec;
    }
    co_return error_code{};
  }

  bool ReadReady() override { return closed_ || in().size > 0 || in().ended; }

  IoResult TryRead(asio::mutable_buffer buffer) override {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    Direction& d = in();
    if (d.size > 0) {
      if (buffer.size() == 0) return IoResult{};
      std::size_t n = d.Take(static_cast<char*>(buffer.data()), buffer.size());
      d.writable.Notify();
      return IoResult{{}, n};
    }
    if (d.ended) return IoResult{asio::error::eof, 0};
    if (Passed(read_deadline_)) return IoResult{ConnErrc::timeout, 0};
    return IoResult{asio::error::would_block, 0};
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    auto self = shared_from_this();
    const char* from = static_cast<const char*>(buffer.data());
    std::size_t total = 0;
    for (;;) {
      if (closed_) co_return IoResult{ConnErrc::closed, total};
      Direction& d = out();
      if (write_shut_ || d.reader_gone) co_return IoResult{asio::error::broken_pipe, total};
      if (total == buffer.size()) co_return IoResult{{}, total};
      if (Passed(write_deadline_)) co_return IoResult{ConnErrc::timeout, total};
      if (d.size < core_->capacity) {
        total += d.Put(from + total, buffer.size() - total, core_->capacity);
        d.readable.Notify();
        continue;
      }
      if (error_code ec = co_await WaitIn(d.writable, write_deadline_))
        co_return IoResult{ec, total};
    }
  }

  error_code Close() override {
    if (closed_.exchange(true)) return ConnErrc::closed;
    asio::dispatch(core_->executor,
                   [self = shared_from_this()] { Shut(*self->core_, self->side_); });
    return {};
  }

  error_code CloseWrite() override {
    if (closed_) return ConnErrc::closed;
    asio::dispatch(core_->executor, [self = shared_from_this()] {
      if (self->write_shut_) return;
      self->write_shut_ = true;
      self->out().ended = true;
      self->out().readable.Notify();
    });
    return {};
  }

  error_code SetReadDeadline(SteadyTime deadline) override {
    asio::dispatch(core_->executor, [self = shared_from_this(), deadline] {
      self->read_deadline_ = deadline;
      self->in().readable.Notify();  // waiters re-check against the new deadline
    });
    return {};
  }

  error_code SetWriteDeadline(SteadyTime deadline) override {
    asio::dispatch(core_->executor, [self = shared_from_this(), deadline] {
      self->write_deadline_ = deadline;
      self->out().writable.Notify();
    });
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor get_executor() const override { return core_->executor; }

 private:
  Direction& in() { return core_->way[1 - side_]; }
  Direction& out() { return core_->way[side_]; }

  // Waits for `event` until `deadline`; an error when the wait did not end by a notification.
  // A notified waiter re-checks; one cancelled in the same turn takes nothing.
  asio::awaitable<error_code> WaitIn(Event& event, SteadyTime deadline) {
    if (Passed(deadline)) co_return ConnErrc::timeout;
    // A cancellation that came before the wait began would never wake it.
    if (IsCancelled(co_await asio::this_coro::cancellation_state))
      co_return asio::error::operation_aborted;
    Event::Woken woken = co_await event.Wait(deadline);
    if (woken == Event::Woken::cancelled ||
        IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return closed_ ? error_code(ConnErrc::closed) : error_code(asio::error::operation_aborted);
    }
    co_return error_code{};  // timed out or notified: the caller looks again
  }

  // On the executor: what a socket's close does to both directions of end `side`.
  static void Shut(Core& core, int side) {
    Direction& out = core.way[side];
    out.ended = true;
    out.readable.Notify();
    Direction& in = core.way[1 - side];
    in.reader_gone = true;
    in.Drop();
    in.writable.Notify();
    // The end's own waiters fail as closed.
    in.readable.Notify();
    out.writable.Notify();
  }

  std::shared_ptr<Core> core_;
  const int side_;
  const std::string local_, remote_;
  std::atomic<bool> closed_{false};
  bool write_shut_ = false;
  SteadyTime read_deadline_ = kNoDeadline;
  SteadyTime write_deadline_ = kNoDeadline;
};

}  // namespace

PipeEnds MakePipe(asio::any_io_executor executor, std::size_t capacity, std::string first_address,
                  std::string second_address) {
  auto core = std::make_shared<Core>(std::move(executor), capacity);
  auto first = std::make_shared<PipeEnd>(core, 0, first_address, second_address);
  auto second =
      std::make_shared<PipeEnd>(core, 1, std::move(second_address), std::move(first_address));
  return {std::move(first), std::move(second)};
}

}  // namespace bridge::util
