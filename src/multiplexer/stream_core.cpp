/*
 * Moves a stream between open, half-closed and over as the peer's FIN or RST arrives or this side
 * closes, and counts the bytes each side may still send. It only records and answers: the
 * outcomes, flags and headers it returns are the caller's to act on. Whichever frame first asks
 * NextSendFlags carries the ACK, so Close and TakeWindowUpdate both build their headers through
 * it.
 */
#include "multiplexer/stream_core.hpp"

#include <algorithm>
#include <limits>

#include "multiplexer/errors.hpp"

namespace bridge::multiplexer {

StreamCore::FlagsOutcome StreamCore::ApplyFlags(std::uint16_t flag_bits) {
  FlagsOutcome out;
  out.stray_ack = (flag_bits & flags::kAck) != 0;
  if (flag_bits & flags::kFin) {
    switch (state_) {
      case StreamState::SynReceived:
      case StreamState::Established:
        state_ = StreamState::RemoteClose;
        out.readable = true;
        break;
      case StreamState::LocalClose:
        state_ = StreamState::Closed;
        out.readable = true;
        out.release = true;
        break;
      default:
        // A second FIN, or one after the stream is over, returns here before any RST in the same
        // frame is looked at, and leaves the state as it was.
        out.error = make_error_code(Errc::unexpected_flag);
        return out;
    }
  }
  if (flag_bits & flags::kRst) {
    state_ = StreamState::Reset;
    out.readable = out.reset = out.release = true;
  }
  return out;
}

std::uint16_t StreamCore::NextSendFlags() {
  if (state_ == StreamState::SynReceived) state_ = StreamState::Established;
  if (acked_) return 0;
  acked_ = true;
  return flags::kAck;
}

StreamCore::CloseOutcome StreamCore::Close() {
  CloseOutcome out;
  switch (state_) {
    case StreamState::SynReceived:
    case StreamState::Established:
      state_ = StreamState::LocalClose;
      out.start_timer = true;
      break;
    case StreamState::RemoteClose:
      state_ = StreamState::Closed;
      out.release = true;
      break;
    default:
      return out;
  }
  // NextSendFlags must not move LocalClose back to Established: it only does so from
  // SynReceived, which is left above.
  out.fin = MakeHeader(FrameType::WindowUpdate, NextSendFlags() | flags::kFin, id_, 0);
  return out;
}

bool StreamCore::CloseTimedOut() {
  // A FIN or RST that came before the timer has already moved the state on, and then there is
  // nothing to give up.
  if (state_ != StreamState::LocalClose) return false;
  state_ = StreamState::Closed;
  return true;
}

void StreamCore::ForceClose() {
  if (state_ != StreamState::Reset) state_ = StreamState::Closed;
}

bool StreamCore::TakeRecvWindow(std::uint32_t length) {
  if (length > recv_window_) return false;
  recv_window_ -= length;
  return true;
}

std::int64_t StreamCore::WindowIncrement(std::size_t buffered) const {
  return std::int64_t{max_window_} - static_cast<std::int64_t>(buffered) -
         std::int64_t{recv_window_};
}

bool StreamCore::WindowUpdateDue(std::size_t buffered) const {
  if (Over()) return false;
  return !acked_ || WindowIncrement(buffered) >= max_window_ / 2;
}

std::optional<Header> StreamCore::TakeWindowUpdate(std::size_t buffered) {
  if (Over()) return std::nullopt;
  const std::uint16_t flag_bits = NextSendFlags();
  std::int64_t delta = WindowIncrement(buffered);
  // With a window of 1000, 100 bytes held and 300 still open, 600 can be granted, which is at
  // least 500: the open window becomes 900. An ACK still owed goes out even with a growth of 0.
  if (delta < max_window_ / 2 && flag_bits == 0) return std::nullopt;
  delta = std::max<std::int64_t>(delta, 0);
  recv_window_ += static_cast<std::uint32_t>(delta);
  return MakeHeader(FrameType::WindowUpdate, flag_bits, id_, static_cast<std::uint32_t>(delta));
}

std::uint32_t StreamCore::TakeSendWindow(std::size_t want) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, want));
  send_window_ -= n;
  return n;
}

void StreamCore::GrowSendWindow(std::uint32_t length) {
  // Summed in 64 bits, since a 32-bit sum could wrap to a small window before the cap applies.
  const std::uint64_t sum = std::uint64_t{send_window_} + length;
  send_window_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace bridge::multiplexer
