#include "multiplexer/stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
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
    : session_(std::move(session)),
      id_(id),
      recv_window_(session_->settings_.max_stream_window),
      send_window_(session_->settings_.max_stream_window) {}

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
  bool waited = false;
  for (;;) {
    if (state_ == State::Reset) co_return IoResult{make_error_code(Errc::connection_reset), 0};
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
      if (WindowUpdateDue(n)) {
        Error error = co_await SendWindowUpdate(n);
        if (error) co_return IoResult{error.code(), 0};
        if (util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
          co_return IoResult{asio::error::operation_aborted, 0};
        }
        continue;
      }
      co_return IoResult{{}, TakeBuffered(out, n)};
    }
    if (state_ == State::RemoteClose || state_ == State::Closed) {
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

util::IoResult Stream::TryRead(asio::mutable_buffer out) {
  if (state_ == State::Reset) return IoResult{make_error_code(Errc::connection_reset), 0};
  if (tail_ > head_) {
    std::size_t n = std::min(out.size(), tail_ - head_);
    // A window update to send first takes the waiting path, which can send it.
    if (WindowUpdateDue(n)) return IoResult{asio::error::would_block, 0};
    return IoResult{{}, TakeBuffered(out, n)};
  }
  if (state_ == State::RemoteClose || state_ == State::Closed) {
    return IoResult{asio::error::eof, 0};
  }
  return IoResult{asio::error::would_block, 0};
}

asio::awaitable<boost::system::error_code> Stream::WaitReadable() {
  auto self = shared_from_this();
  for (;;) {
    if (tail_ > head_ || state_ == State::Reset || state_ == State::RemoteClose ||
        state_ == State::Closed) {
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
    switch (state_) {
      case State::LocalClose:
      case State::Closed:
        co_return IoResult{make_error_code(Errc::stream_closed), total};
      case State::Reset:
        co_return IoResult{make_error_code(Errc::connection_reset), total};
      default:
        break;
    }
    if (send_window_ == 0) {
      if (util::Passed(write_deadline_)) {
        co_return IoResult{make_error_code(Errc::deadline_reached), total};
      }
      if (co_await write_event_.Wait(write_deadline_) == util::Event::Woken::cancelled ||
          util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return IoResult{asio::error::operation_aborted, total};
      }
      continue;
    }
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, data.size() - total));
    std::uint16_t flag_bits = SendFlags();
    send_window_ -= n;
    Error error = co_await session_->SendAndWait(
        MakeHeader(FrameType::Data, flag_bits, id_, n),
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

std::uint16_t Stream::SendFlags() {
  if (state_ == State::SynReceived) state_ = State::Established;
  // The first frame we send on a stream acknowledges it, even when the peer's FIN came first.
  if (!acked_) {
    acked_ = true;
    return flags::kAck;
  }
  return 0;
}

std::int64_t Stream::WindowIncrement(std::size_t consumed) const {
  const std::int64_t max = session_->settings_.max_stream_window;
  const std::int64_t buffered =
      static_cast<std::int64_t>(tail_ - head_ - consumed) + static_cast<std::int64_t>(incoming_);
  return max - buffered - static_cast<std::int64_t>(recv_window_);
}

bool Stream::WindowUpdateDue(std::size_t consumed) const {
  if (!acked_) return true;
  return WindowIncrement(consumed) >= session_->settings_.max_stream_window / 2;
}

asio::awaitable<Error> Stream::SendWindowUpdate(std::size_t consumed) {
  auto self = shared_from_this();
  std::uint16_t flag_bits = SendFlags();
  const std::int64_t max = session_->settings_.max_stream_window;
  std::int64_t delta = WindowIncrement(consumed);
  if (delta < max / 2 && flag_bits == 0) co_return Error{};
  delta = std::max<std::int64_t>(delta, 0);
  recv_window_ += static_cast<std::uint32_t>(delta);
  co_return co_await session_->SendAndWait(
      MakeHeader(FrameType::WindowUpdate, flag_bits, id_, static_cast<std::uint32_t>(delta)));
}

Error Stream::ProcessFlags(std::uint16_t flag_bits) {
  bool release = false;
  if (flag_bits & flags::kAck) {
    session_->Diagnostic("ERR", fmt::format("ACK for stream {} that this side did not open", id_));
  }
  if (flag_bits & flags::kFin) {
    switch (state_) {
      case State::SynReceived:
      case State::Established:
        state_ = State::RemoteClose;
        read_event_.Notify();
        break;
      case State::LocalClose:
        state_ = State::Closed;
        release = true;
        read_event_.Notify();
        break;
      default:
        session_->Diagnostic("ERR", fmt::format("unexpected FIN flag in state {} on stream {}",
                                                static_cast<int>(state_), id_));
        return make_error_code(Errc::unexpected_flag);
    }
  }
  if (flag_bits & flags::kRst) {
    state_ = State::Reset;
    release = true;
    GiveBackBuffer();
    WakeAll();
  }
  if (release) {
    if (close_timer_) close_timer_->cancel();
    session_->ReleaseStream(id_);
  }
  return {};
}

void Stream::IncreaseSendWindow(std::uint32_t length) {
  std::uint64_t sum = static_cast<std::uint64_t>(send_window_) + length;
  send_window_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  write_event_.Notify();
}

char* Stream::PrepareIncoming(std::uint32_t length) {
  recv_window_ -= length;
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
  bool release = false;
  switch (state_) {
    case State::SynReceived:
    case State::Established:
      state_ = State::LocalClose;
      break;
    case State::RemoteClose:
      state_ = State::Closed;
      release = true;
      break;
    default:
      return;
  }
  std::uint16_t flag_bits = SendFlags() | flags::kFin;
  session_->SendNoWait(MakeHeader(FrameType::WindowUpdate, flag_bits, id_, 0));
  if (state_ == State::LocalClose) StartCloseTimer();
  if (release) session_->ReleaseStream(id_);
  write_event_.Notify();
}

void Stream::StartCloseTimer() {
  close_timer_ = std::make_unique<asio::steady_timer>(get_executor());
  close_timer_->expires_after(session_->settings_.stream_close_timeout);
  close_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->state_ != State::LocalClose) return;
    // The peer never sent its FIN: give up on the stream and reset it.
    self->state_ = State::Closed;
    self->session_->ReleaseStream(self->id_);
    self->session_->QueueReset(self->id_);
    self->WakeAll();
  });
}

void Stream::ForceClose() {
  if (state_ != State::Reset) state_ = State::Closed;
  if (close_timer_) close_timer_->cancel();
  WakeAll();
}

void Stream::WakeAll() {
  read_event_.Notify();
  write_event_.Notify();
}

}  // namespace bridge::multiplexer
