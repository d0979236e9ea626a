// What each frame header from the peer asks of the session, decided as plain values: the
// session reads a header, asks here, and does what the verdict says (read or discard the
// payload, queue a frame, wake a stream, end). Nothing here waits, sends or reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "multiplexer/frame.hpp"
#include "multiplexer/stream_core.hpp"
#include "util/error/error.hpp"

namespace bridge::multiplexer {

// A diagnostic line for the session's log; empty when there is none.
struct Note {
  const char* severity = nullptr;  // "ERR" or "WARN"
  std::string text;
  explicit operator bool() const { return severity != nullptr; }
};

// The session ends with `error`, after telling the peer `goaway` when one is given.
struct Ending {
  util::Error error;
  std::optional<GoAwayReason> goaway;
};

struct HeaderVerdict {
  enum class Kind {
    None,        // nothing to do
    AnswerPing,  // queue the answer to the peer's ping `value`
    Pong,        // the peer answered our ping `value`
    Stream,      // a data or window-update frame: see OnStreamFrame
    End,
  };
  Kind kind = Kind::None;
  std::uint32_t value = 0;
  Ending ending;
  Note note;
};
HeaderVerdict ClassifyHeader(const Header& header);

struct OpenVerdict {
  enum class Kind { Open, Refuse, End };
  Kind kind = Kind::Open;
  Ending ending;
  Note note;
};
// A SYN for `id`: `exists` when the table has the id, `waiting` streams not yet accepted of at
// most `backlog`, `refusing` after the peer read our goaway.
OpenVerdict OnSyn(std::uint32_t id, bool exists, bool refusing, std::size_t waiting,
                  std::size_t backlog);

struct StreamVerdict {
  enum class Next {
    Header,       // the frame is done
    ReadPayload,  // read `length` bytes into the stream, then AfterPayload
    Discard,      // skip `length` bytes
    End,
  };
  Next next = Next::Header;
  std::uint32_t length = 0;
  StreamCore::FlagsOutcome flags;  // wakes and release
  bool window_grew = false;        // writers may go on
  bool fin_after_payload = false;  // the frame's FIN takes effect after its payload
  Ending ending;
  Note stray_ack;  // an ACK for a stream this side did not open
  Note note;
};
// A data or window-update frame for `stream`, null when the table has none. Applies the flags
// and windows to the stream.
StreamVerdict OnStreamFrame(const Header& header, StreamCore* stream);
// The payload is in place: a FIN that came with it takes effect now (unless the stream was
// closed meanwhile).
StreamCore::FlagsOutcome AfterPayload(StreamCore& stream, bool fin_after_payload);

}  // namespace bridge::multiplexer
