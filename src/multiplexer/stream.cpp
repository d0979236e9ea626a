#include "multiplexer/stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include "multiplexer/errors.hpp"
#include "multiplexer/session.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::multiplexer {

namespace asio = boost::asio;
using util::Error;
using util::IoResult;
using Clock = std::chrono::steady_clock;

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)), core_(id, session_->settings_.max_stream_window) {}

// Freed, not pooled: the last owner may be on any thread.
Stream::~Stream() = default;

std::string Stream::LocalAddr() const {
  return session_->conn_->LocalAddr();
}
std::string Stream::RemoteAddr() const {
  return session_->conn_->RemoteAddr();
}
asio::any_io_executor Stream::get_executor() const {
  return session_->conn_->get_executor();
}

asio::awaitable<IoResult> Stream::Read(asio::mutable_buffer out) {
  auto self = shared_from_this();
  if (boost::system::error_code ec = TakeDeferredError()) co_return IoResult{ec, 0};
  bool waited = false;
  for (;;) {
    if (core_.state() == StreamState::Reset)
      co_return IoResult{make_error_code(Errc::connection_reset), 0};
    if (tail_ > head_) {
      if (!waited) {
        waited = true;
        if (!co_await util::ReadyToHandOver())
          co_return IoResult{asio::error::operation_aborted, 0};
        continue;
      }
      std::size_t n = std::min(out.size(), tail_ - head_);
      // The credit for these bytes goes out before they are handed over, so that a read that
      // returns bytes never waits after taking them (a cancelled wait would lose them).
      if (core_.WindowUpdateDue(BufferedAfter(n))) {
        Error error = co_await SendWindowUpdate(n);
        if (error.code() == asio::error::operation_aborted ||
            util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
          co_return IoResult{asio::error::operation_aborted, 0};
        }
        // The credit counts as granted whatever became of its frame, so the bytes are the
        // reader's all the same. A write time-out is told on the next call; the session's end,
        // the other way the update fails, only as end of stream once the bytes are read.
        if (error.code() == Errc::connection_write_timeout && !Over()) {
          deferred_error_ = error.code();
        }
        continue;
      }
      co_return IoResult{{}, TakeBuffered(out, n)};
    }
    if (core_.state() == StreamState::RemoteClose || core_.state() == StreamState::Closed) {
      co_return IoResult{asio::error::eof, 0};
    }
    if (util::Passed(read_deadline_))
      co_return IoResult{make_error_code(Errc::deadline_reached), 0};
    // Woken by data in the same turn as a cancellation: the data stays for the next read.
    if (co_await read_event_.Wait(read_deadline_) == util::Event::Woken::cancelled ||
        util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    waited = true;
  }
}

std::size_t Stream::TakeBuffered(asio::mutable_buffer out, std::size_t n) {
  std::memcpy(out.data(), buffer_.data.get() + head_, n);
  head_ += n;
  if (head_ == tail_) GiveBackBuffer();
  return n;
}

void Stream::GiveBackBuffer() {
  if (incoming_ != 0) return;  // the receiver is reading into it
  session_->receive_buffers_.Give(std::move(buffer_));
  buffer_ = {};
  head_ = tail_ = 0;
}

bool Stream::Over() const {
  return core_.state() == StreamState::Reset || core_.state() == StreamState::Closed;
}

boost::system::error_code Stream::TakeDeferredError() {
  // A reset is what reads report; a stream that is closed (its session may have ended while
  // the update waited) gives its bytes, then end of stream.
  if (Over()) return {};
  return std::exchange(deferred_error_, {});
}

util::IoResult Stream::TryRead(asio::mutable_buffer out) {
  if (boost::system::error_code ec = TakeDeferredError()) return IoResult{ec, 0};
  if (core_.state() == StreamState::Reset)
    return IoResult{make_error_code(Errc::connection_reset), 0};
  if (tail_ > head_) {
    std::size_t n = std::min(out.size(), tail_ - head_);
    // A window update to send first takes the waiting path, which can send it.
    if (core_.WindowUpdateDue(BufferedAfter(n))) return IoResult{asio::error::would_block, 0};
    return IoResult{{}, TakeBuffered(out, n)};
  }
  if (core_.state() == StreamState::RemoteClose || core_.state() == StreamState::Closed) {
    return IoResult{asio::error::eof, 0};
  }
  return IoResult{asio::error::would_block, 0};
}

asio::awaitable<boost::system::error_code> Stream::WaitReadable() {
  auto self = shared_from_this();
  for (;;) {
    const StreamState state = core_.state();
    if (tail_ > head_ || deferred_error_ || state == StreamState::Reset ||
        state == StreamState::RemoteClose || state == StreamState::Closed) {
      co_return boost::system::error_code{};
    }
    if (util::Passed(read_deadline_)) co_return make_error_code(Errc::deadline_reached);
    if (co_await read_event_.Wait(read_deadline_) == util::Event::Woken::cancelled ||
        util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return asio::error::operation_aborted;
    }
  }
}

asio::awaitable<IoResult> Stream::Write(asio::const_buffer data) {
  auto self = shared_from_this();
  std::size_t total = 0;
  while (total < data.size()) {
    // Cancelled after a frame went out: its bytes are reported, and the next wait would throw.
    if (total > 0 && util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, total};
    }
    switch (core_.state()) {
      case StreamState::LocalClose:
      case StreamState::Closed:
        co_return IoResult{make_error_code(Errc::stream_closed), total};
      case StreamState::Reset:
        co_return IoResult{make_error_code(Errc::connection_reset), total};
      default:
        break;
    }
    if (core_.send_window() == 0) {
      if (util::Passed(write_deadline_)) {
        co_return IoResult{make_error_code(Errc::deadline_reached), total};
      }
      if (co_await write_event_.Wait(write_deadline_) == util::Event::Woken::cancelled ||
          util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return IoResult{asio::error::operation_aborted, total};
      }
      continue;
    }
    const std::uint16_t flag_bits = core_.NextSendFlags();
    const std::uint32_t n = core_.TakeSendWindow(data.size() - total);
    Error error = co_await session_->SendAndWait(
        MakeHeader(FrameType::Data, flag_bits, id(), n),
        asio::buffer(static_cast<const char*>(data.data()) + total, n));
    if (error) {
      // A frame that stays is written later: its bytes count as moved.
      if (Session::FrameStays(error)) total += n;
      co_return IoResult{error.code(), total};
    }
    total += n;
  }
  co_return IoResult{{}, total};
}

boost::system::error_code Stream::Close() {
  asio::dispatch(get_executor(), [self = shared_from_this()] { self->DoClose(); });
  return {};
}

boost::system::error_code Stream::SetReadDeadline(util::SteadyTime deadline) {
  asio::dispatch(get_executor(), [self = shared_from_this(), deadline] {
    self->read_deadline_ = deadline;
    self->read_event_.Notify();  // waiters re-check against the new deadline
  });
  return {};
}

boost::system::error_code Stream::SetWriteDeadline(util::SteadyTime deadline) {
  asio::dispatch(get_executor(), [self = shared_from_this(), deadline] {
    self->write_deadline_ = deadline;
    self->write_event_.Notify();
  });
  return {};
}

asio::awaitable<Error> Stream::SendWindowUpdate(std::size_t consumed) {
  auto self = shared_from_this();
  std::optional<Header> update = core_.TakeWindowUpdate(BufferedAfter(consumed));
  if (!update) co_return Error{};
  co_return co_await session_->SendAndWait(*update);
}

void Stream::AfterFlags(const StreamCore::FlagsOutcome& outcome) {
  if (outcome.reset) {
    GiveBackBuffer();
    WakeAll();
  } else if (outcome.readable) {
    read_event_.Notify();
  }
  if (outcome.release) {
    if (close_timer_) close_timer_->cancel();
    session_->ReleaseStream(id());
  }
}

char* Stream::PrepareIncoming(std::uint32_t length) {
  incoming_ = length;
  return MakeRoom(buffer_, head_, tail_, length, session_->settings_.max_stream_window,
                  session_->receive_buffers_);
}

void Stream::CommitIncoming(std::uint32_t length) {
  tail_ += length;
  incoming_ = 0;
  read_event_.Notify();
}

void Stream::DoClose() {
  StreamCore::CloseOutcome outcome = core_.Close();
  if (!outcome.fin) return;
  session_->SendNoWait(*outcome.fin);
  if (outcome.start_timer) StartCloseTimer();
  if (outcome.release) session_->ReleaseStream(id());
  write_event_.Notify();
}

void Stream::StartCloseTimer() {
  close_timer_ = std::make_unique<asio::steady_timer>(get_executor());
  close_timer_->expires_after(session_->settings_.stream_close_timeout);
  close_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // The peer never sent its FIN: give up on the stream and reset it.
    if (ec || !self->core_.CloseTimedOut()) return;
    self->session_->ReleaseStream(self->id());
    self->session_->QueueReset(self->id());
    self->WakeAll();
  });
}

void Stream::ForceClose() {
  core_.ForceClose();
  deferred_error_.clear();  // after the session's end, reads give the bytes, then end of stream
  if (close_timer_) close_timer_->cancel();
  WakeAll();
}

void Stream::WakeAll() {
  read_event_.Notify();
  write_event_.Notify();
}

}  // namespace bridge::multiplexer
