// A session's protocol core driven without I/O: the peer's bytes go in one at a time, local
// actions are calls, and what the core decided comes out as a trace of lines. Unit tests
// compare traces; the fuzzer checks the invariants after every step.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "multiplexer/frame.hpp"
#include "multiplexer/inbound.hpp"
#include "multiplexer/stream_core.hpp"

namespace bridge::multiplexer::testing {

// Replays a session's decisions on one thread and writes them down as text. Feed collects header
// bytes and passes a full header to OnHeader, which asks the protocol functions for a verdict and
// carries it out on the stream map; payload bytes are counted, not kept. The local calls (Accept,
// Consume, Send, Close, CloseTimedOut) act on the same entries, and ignore an id that is not in
// the map. Unread bytes, buffered plus incoming, are what the window calculation is based on. Once
// the session has ended, Feed drops its input.
class CoreDriver {
 public:
  CoreDriver(std::uint32_t max_window, std::size_t backlog)
      : max_window_(max_window), backlog_(backlog) {}

  struct Entry {
    StreamCore core;
    std::size_t buffered = 0;  // bytes held for the reader
    std::size_t incoming = 0;  // bytes of a payload being read in
    bool accepted = false;
  };

  // Set by the caller; it is passed to OnSyn with each opening frame, so a change applies from the
  // next one.
  bool refusing = false;
  std::string trace;

  bool ended() const { return ended_; }
  const std::map<std::uint32_t, Entry>& streams() const { return streams_; }

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      // Tested for each byte, as any one of them may complete a header that ends the session; the
      // rest of `bytes` is then ignored.
      if (ended_) return;
      FeedByte(static_cast<std::uint8_t>(c));
    }
  }

  // The application accepts the stream: the acknowledgement goes out.
  void Accept(std::uint32_t id) {
    Entry* e = Find(id);
    // A repeated call must not lower waiting_ a second time, or the backlog would admit too many
    // streams.
    if (e == nullptr || e->accepted) return;
    e->accepted = true;
    --waiting_;
    SendUpdate(*e);
  }
  // The reader takes `n` buffered bytes; a window update goes out first when due.
  void Consume(std::uint32_t id, std::size_t n) {
    Entry* e = Find(id);
    if (e == nullptr) return;
    // The clamp also keeps the subtractions below from wrapping, as the counts are unsigned.
    n = std::min(n, e->buffered);
    // The window is judged by what will be left after this read: with 100 buffered, 50 incoming
    // and n = 40, that is 110. `buffered` is lowered afterwards, so SendUpdate has to be told of
    // n.
    if (e->core.WindowUpdateDue(e->buffered + e->incoming - n)) SendUpdate(*e, n);
    e->buffered -= n;
  }
  // The writer sends up to `n` bytes.
  void Send(std::uint32_t id, std::size_t n) {
    Entry* e = Find(id);
    if (e == nullptr) return;
    const std::uint16_t flag_bits = e->core.NextSendFlags();
    const std::uint32_t sent = e->core.TakeSendWindow(n);
    // Written even when the window let nothing through; `sent` is then 0.
    Line(fmt::format("data {} {} flags {}", id, sent, flag_bits));
  }
  void Close(std::uint32_t id) {
    Entry* e = Find(id);
    if (e == nullptr) return;
    StreamCore::CloseOutcome out = e->core.Close();
    // Without a FIN to send, the call leaves no trace line and releases nothing.
    if (!out.fin) return;
    Line(
        fmt::format("fin-sent {} flags {}{}", id, out.fin->flags, out.start_timer ? " timer" : ""));
    if (out.release) Release(id);
  }
  void CloseTimedOut(std::uint32_t id) {
    Entry* e = Find(id);
    if (e == nullptr || !e->core.CloseTimedOut()) return;
    Line(fmt::format("reset-sent {}", id));
    Release(id);
  }

 private:
  Entry* Find(std::uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  void Line(const std::string& line) { trace += line + "\n"; }
  void Write(const Note& note) {
    if (note) Line(fmt::format("{} {}", note.severity, note.text));
  }
  void End(const Ending& ending) {
    // Feed alone looks at this flag; the local calls still act on the remaining streams.
    ended_ = true;
    Line(fmt::format("end {}{}", ending.error.message(),
                     ending.goaway ? fmt::format(" goaway {}", static_cast<int>(*ending.goaway))
                                   : std::string()));
  }
  void Release(std::uint32_t id) {
    // A stream not yet accepted keeps its place in the backlog until it is.
    streams_.erase(id);
    Line(fmt::format("release {}", id));
  }
  void SendUpdate(Entry& e, std::size_t consumed = 0) {
    std::optional<Header> update = e.core.TakeWindowUpdate(e.buffered + e.incoming - consumed);
    if (update)
      Line(fmt::format("update {} {} flags {}", update->stream_id, update->length, update->flags));
  }
  // A reset takes precedence over readable data and drops what was buffered. The release comes
  // last because it erases the entry, which the reset branch still needs.
  void Flags(std::uint32_t id, const StreamCore::FlagsOutcome& out) {
    if (out.reset) {
      Line(fmt::format("reset {}", id));
      streams_.at(id).buffered = 0;
    } else if (out.readable) {
      Line(fmt::format("fin {}", id));
    }
    if (out.release) Release(id);
  }

  void FeedByte(std::uint8_t b) {
    if (payload_left_ > 0) {
      // The byte that brings the count to 0 finishes the payload, and the next one starts a
      // header. For a payload of 3, PayloadDone runs on the third byte.
      if (--payload_left_ == 0) PayloadDone();
      return;
    }
    header_[have_++] = b;
    if (have_ < kHeaderSize) return;
    // Cleared before the header is handled, so that the next header is collected from index 0.
    have_ = 0;
    OnHeader(DecodeHeader(header_));
  }

  void OnHeader(const Header& h) {
    HeaderVerdict verdict = ClassifyHeader(h);
    Write(verdict.note);
    switch (verdict.kind) {
      case HeaderVerdict::Kind::None:
        return;
      case HeaderVerdict::Kind::AnswerPing:
        Line(fmt::format("answer {}", verdict.value));
        return;
      case HeaderVerdict::Kind::Pong:
        Line(fmt::format("pong {}", verdict.value));
        return;
      case HeaderVerdict::Kind::End:
        End(verdict.ending);
        return;
      case HeaderVerdict::Kind::Stream:
        break;
    }
    // The opening is settled first, then the same frame goes on to OnStreamFrame, so its other
    // flags and its payload are handled too.
    if (h.flags & flags::kSyn) {
      OpenVerdict open =
          OnSyn(h.stream_id, Find(h.stream_id) != nullptr, refusing, waiting_, backlog_);
      Write(open.note);
      if (open.kind == OpenVerdict::Kind::End) return End(open.ending);
      if (open.kind == OpenVerdict::Kind::Refuse) {
        Line(fmt::format("refuse {}", h.stream_id));
      } else {
        streams_.emplace(h.stream_id, Entry{StreamCore(h.stream_id, max_window_)});
        ++waiting_;
        Line(fmt::format("open {}", h.stream_id));
      }
    }
    // Looked up after the opening step, so a stream just added is found; for a refused one that
    // has no entry, the frame is judged with a null core.
    Entry* e = Find(h.stream_id);
    StreamVerdict v = OnStreamFrame(h, e ? &e->core : nullptr);
    Write(v.stray_ack);
    Write(v.note);
    if (v.window_grew && h.length > 0)
      Line(fmt::format("send-window {} {}", h.stream_id, e->core.send_window()));
    if (e) Flags(h.stream_id, v.flags);
    switch (v.next) {
      case StreamVerdict::Next::Header:
        return;
      case StreamVerdict::Next::End:
        return End(v.ending);
      case StreamVerdict::Next::Discard:
        Line(fmt::format("discard {}", v.length));
        // The refused bytes must still be counted off, or they would be taken for the next header.
        // With reading_ false, PayloadDone then credits them to no stream.
        payload_left_ = v.length;
        reading_ = false;
        return;
      case StreamVerdict::Next::ReadPayload:
        Line(fmt::format("read {} {}", h.stream_id, v.length));
        payload_left_ = v.length;
        reading_ = true;
        payload_stream_ = h.stream_id;
        // Counted from the header on, so a window update sent while the payload is still arriving
        // already allows for these bytes.
        e->incoming = v.length;
        // A FIN on a frame with a payload waits here until the payload is complete; PayloadDone
        // hands it to AfterPayload.
        late_fin_ = v.fin_after_payload;
        return;
    }
  }

  void PayloadDone() {
    if (!reading_) return;
    Entry* e = Find(payload_stream_);
    if (e == nullptr) return;  // cannot happen: nothing runs between a header and its payload
    // Moves the bytes from one count to the other, so the unread total that the window is based on
    // stays the same.
    e->buffered += e->incoming;
    e->incoming = 0;
    Flags(payload_stream_, AfterPayload(e->core, late_fin_));
  }

  const std::uint32_t max_window_;
  const std::size_t backlog_;
  std::map<std::uint32_t, Entry> streams_;
  // Streams opened but not yet accepted, which OnSyn weighs against backlog_.
  std::size_t waiting_ = 0;
  bool ended_ = false;
  HeaderBytes header_{};
  std::size_t have_ = 0;
  // Above 0, the next byte fed belongs to a payload; at 0, it belongs to a header.
  std::uint32_t payload_left_ = 0;
  bool reading_ = false;
  std::uint32_t payload_stream_ = 0;
  bool late_fin_ = false;
};

// A frame's bytes: its header and `length` payload bytes ('x'), or `payload` bytes when given.
inline std::string FrameBytes(FrameType type, std::uint16_t flag_bits, std::uint32_t id,
                              std::uint32_t length, std::size_t payload = SIZE_MAX) {
  HeaderBytes h = EncodeHeader(MakeHeader(type, flag_bits, id, length));
  std::string out(reinterpret_cast<const char*>(h.data()), h.size());
  // By default a Data frame gets `length` bytes and other types get none. An explicit `payload`
  // can disagree with the header: length 5 with payload 2 makes a frame that is cut short.
  out.append(payload == SIZE_MAX ? (type == FrameType::Data ? length : 0) : payload, 'x');
  return out;
}

}  // namespace bridge::multiplexer::testing
