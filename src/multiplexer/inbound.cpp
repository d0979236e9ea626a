/*
 * Turns a decoded header into a verdict that the session carries out. ClassifyHeader comes first
 * and settles pings, goaways and bad headers; data and window updates go on to OnStreamFrame,
 * after OnSyn when the SYN flag is set. OnStreamFrame changes the stream's state and windows at
 * once, but a FIN that comes with a payload is left to AfterPayload, which the session calls when
 * the bytes are in the buffer.
 */
#include "multiplexer/inbound.hpp"

#include <fmt/format.h>

#include "multiplexer/errors.hpp"

namespace bridge::multiplexer {
namespace {

// Carries a goaway, so the session tries to tell the peer the reason before it closes the
// connection. The endings made in ClassifyHeader carry none, and Shutdown then closes the
// connection straight away.
Ending ProtocolError(Errc errc) {
  return Ending{make_error_code(errc), GoAwayReason::ProtocolError};
}

}  // namespace

HeaderVerdict ClassifyHeader(const Header& h) {
  HeaderVerdict v;
  if (h.version != kProtocolVersion) {
    v.kind = HeaderVerdict::Kind::End;
    v.ending.error = make_error_code(Errc::invalid_version);
    v.note = {"ERR", fmt::format("Invalid protocol version: {}", h.version)};
    return v;
  }
  switch (h.type) {
    case static_cast<std::uint8_t>(FrameType::Data):
    case static_cast<std::uint8_t>(FrameType::WindowUpdate):
      v.kind = HeaderVerdict::Kind::Stream;
      return v;
    case static_cast<std::uint8_t>(FrameType::Ping):
      // SYN marks a ping as a question and its absence as an answer; `length` holds the value that
      // pairs the two.
      v.kind =
          (h.flags & flags::kSyn) ? HeaderVerdict::Kind::AnswerPing : HeaderVerdict::Kind::Pong;
      v.value = h.length;
      return v;
    case static_cast<std::uint8_t>(FrameType::GoAway):
      switch (static_cast<GoAwayReason>(h.length)) {
        case GoAwayReason::Normal:
          // The peer accepts no new streams from us; we open none, so nothing changes.
          return v;
        case GoAwayReason::ProtocolError:
          v.ending.error = make_error_code(Errc::remote_protocol_error);
          v.note = {"ERR", "received protocol error go away"};
          break;
        case GoAwayReason::InternalError:
          v.ending.error = make_error_code(Errc::remote_internal_error);
          v.note = {"ERR", "received internal error go away"};
          break;
        default:
          v.ending.error = make_error_code(Errc::unexpected_go_away);
          v.note = {"ERR", "received unexpected go away"};
      }
      v.kind = HeaderVerdict::Kind::End;
      return v;
    default:
      v.kind = HeaderVerdict::Kind::End;
      v.ending.error = make_error_code(Errc::invalid_msg_type);
      v.note = {"ERR", fmt::format("Invalid msg type: {}", h.type)};
      return v;
  }
}

// The order of the checks matters: a known id ends the session even while new streams are refused,
// whereas a refusal costs only the one stream. With a backlog of 2, a SYN that finds two streams
// waiting is refused.
OpenVerdict OnSyn(std::uint32_t id, bool exists, bool refusing, std::size_t waiting,
                  std::size_t backlog) {
  OpenVerdict v;
  if (exists) {
    v.kind = OpenVerdict::Kind::End;
    v.ending = ProtocolError(Errc::duplicate_stream);
    v.note = {"ERR", fmt::format("duplicate stream declared: {}", id)};
  } else if (refusing) {
    v.kind = OpenVerdict::Kind::Refuse;
    v.note = {"WARN", fmt::format("refusing stream {} after go away", id)};
  } else if (waiting >= backlog) {
    v.kind = OpenVerdict::Kind::Refuse;
    v.note = {"WARN", fmt::format("backlog exceeded, forcing connection reset of stream {}", id)};
  }
  return v;
}

StreamVerdict OnStreamFrame(const Header& h, StreamCore* stream) {
  StreamVerdict v;
  const bool data = h.type == static_cast<std::uint8_t>(FrameType::Data);
  if (stream == nullptr) {
    // Also reached right after a refused SYN, which put nothing in the table. The payload still
    // follows on the connection and must be skipped, or its bytes would be read as the next
    // header.
    if (data && h.length > 0) {
      v.next = StreamVerdict::Next::Discard;
      v.length = h.length;
      v.note = {"WARN", fmt::format("Discarding data for stream: {}", h.stream_id)};
    } else {
      v.note = {"WARN", fmt::format("frame for missing stream: {}", h.stream_id)};
    }
    return v;
  }
  // A FIN that comes with a payload takes effect once the payload is in the buffer, so that a
  // reader woken by it finds the peer's last bytes.
  // A reset in the same frame wins: the FIN then has nothing left to end.
  const bool payload = data && h.length > 0;
  v.fin_after_payload = payload && (h.flags & flags::kFin) != 0 && (h.flags & flags::kRst) == 0;
  // With the FIN masked out, the other flags act now. A data frame of 10 bytes with ACK and FIN
  // applies the ACK here and the FIN after the 10 bytes.
  v.flags = stream->ApplyFlags(v.fin_after_payload ? h.flags & ~flags::kFin : h.flags);
  if (v.flags.stray_ack) {
    v.stray_ack = {"ERR",
                   fmt::format("ACK for stream {} that this side did not open", h.stream_id)};
  }
  // A FIN the state forbids, alone or after the payload, is reported in the state it found.
  if (v.flags.error || (v.fin_after_payload && !stream->FinAllowed())) {
    // The payload is left unread, as no further header will be read from this connection.
    v.next = StreamVerdict::Next::End;
    v.ending = ProtocolError(Errc::unexpected_flag);
    v.note = {"ERR", fmt::format("unexpected FIN flag in state {} on stream {}",
                                 static_cast<int>(stream->state()), h.stream_id)};
    return v;
  }
  // The flags were applied above, so a window update of length 0 can serve purely as a carrier for
  // ACK, FIN or RST.
  if (!data) {
    stream->GrowSendWindow(h.length);
    v.window_grew = true;
    return v;
  }
  // Charged before a byte is read, so a payload beyond the window never gets a buffer. The charge
  // applies even if the stream was just reset and the payload will be discarded.
  if (!stream->TakeRecvWindow(h.length)) {
    v.next = StreamVerdict::Next::End;
    v.ending = ProtocolError(Errc::recv_window_exceeded);
    v.note = {"ERR", fmt::format("receive window exceeded (stream: {}, remain: {}, recv: {})",
                                 h.stream_id, stream->recv_window(), h.length)};
    return v;
  }
  // An empty data frame brings only its flags; `next` stays Header.
  if (h.length == 0) return v;
  v.length = h.length;
  v.next = stream->state() == StreamState::Reset ? StreamVerdict::Next::Discard
                                                 : StreamVerdict::Next::ReadPayload;
  return v;
}

StreamCore::FlagsOutcome AfterPayload(StreamCore& stream, bool fin_after_payload) {
  // The state is asked again because the session suspends while it reads the payload, and the
  // stream can change in that time. An empty outcome leaves the caller nothing to act on.
  if (!fin_after_payload || !stream.FinAllowed()) return {};
  return stream.ApplyFlags(flags::kFin);
}

}  // namespace bridge::multiplexer
