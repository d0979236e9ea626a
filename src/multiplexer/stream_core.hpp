// One stream's protocol state as a plain value: its state machine and both windows. Stream
// drives it and owns the bytes and the waiters; nothing here waits, sends or reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "multiplexer/frame.hpp"
#include "util/error/error.hpp"

namespace bridge::multiplexer {

enum class StreamState { SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

class StreamCore {
 public:
  StreamCore(std::uint32_t id, std::uint32_t max_window)
      : id_(id), max_window_(max_window), recv_window_(max_window), send_window_(max_window) {}

  std::uint32_t id() const { return id_; }
  StreamState state() const { return state_; }
  bool acked() const { return acked_; }
  std::uint32_t recv_window() const { return recv_window_; }
  std::uint32_t send_window() const { return send_window_; }

  // What the flags of a frame from the peer did.
  struct FlagsOutcome {
    util::Error error;       // "unexpected flag": a FIN the state forbids
    bool stray_ack = false;  // an ACK for a stream this side did not open
    bool readable = false;   // readers must look again (FIN or RST)
    bool reset = false;      // RST: writers must look again too, and the bytes go
    bool release = false;    // the stream leaves the session's table
  };
  FlagsOutcome ApplyFlags(std::uint16_t flags);
  // Whether a FIN from the peer would be taken now.
  bool FinAllowed() const {
    return state_ == StreamState::SynReceived || state_ == StreamState::Established ||
           state_ == StreamState::LocalClose;
  }

  // The flags of the next frame this side sends: the first acknowledges the stream, even when
  // the peer's FIN came first.
  std::uint16_t NextSendFlags();

  // Our FIN: the frame to send, none when this side closed already.
  struct CloseOutcome {
    std::optional<Header> fin;
    bool release = false;      // both sides are done
    bool start_timer = false;  // wait for the peer's FIN, at most the close time-out
  };
  CloseOutcome Close();
  // The peer did not answer our FIN in time: true when the stream is given up and reset.
  bool CloseTimedOut();
  // The session ended: no more bytes either way.
  void ForceClose();

  // A data frame of `length` bytes arrives: false when it exceeds what the peer may send.
  bool TakeRecvWindow(std::uint32_t length);
  // How much the peer's window may grow, with `buffered` bytes held for the reader (those
  // being read in included).
  std::int64_t WindowIncrement(std::size_t buffered) const;
  // Whether a window update should go out before the reader takes more: the stream is not yet
  // acknowledged, or at least half a window can be granted. Never once the stream is closed or
  // reset: the peer sends nothing more on it, and its session may have ended, so the bytes held
  // are the reader's without asking.
  bool WindowUpdateDue(std::size_t buffered) const;
  // The window update to send with `buffered` bytes held, counting it as sent; none when not
  // worth it or the stream is over.
  std::optional<Header> TakeWindowUpdate(std::size_t buffered);

  // Takes up to `want` bytes of the send window for a data frame; 0 when it is empty.
  std::uint32_t TakeSendWindow(std::size_t want);
  // A window update from the peer; saturates rather than wraps.
  void GrowSendWindow(std::uint32_t length);

 private:
  bool Over() const { return state_ == StreamState::Closed || state_ == StreamState::Reset; }

  std::uint32_t id_;
  std::uint32_t max_window_;
  StreamState state_ = StreamState::SynReceived;
  bool acked_ = false;
  std::uint32_t recv_window_;
  std::uint32_t send_window_;
};

}  // namespace bridge::multiplexer
