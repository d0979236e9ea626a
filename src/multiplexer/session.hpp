// A multiplexing session in the accepting role: the peer opens streams, we accept them. The
// session, its streams and its tasks live on the executor (strand) of the connection it runs
// over; Close, IsClosed and the stream's Close and deadline setters may be called from anywhere.
//
// Sending: one sender task writes every frame, in batches of up to 64 KiB copied into its own
// buffer. A frame handed to it belongs to it until written: an operation that waits for its
// frame and is cancelled or passes its 30 s limit stops waiting, and the frame (its payload
// copied first, if still needed) goes out later all the same. Ping requests and answers and
// stream resets go ahead of the queue: they belong to no stream's byte order, and a keep-alive
// that measured the queue's depth would end a slow but live connection. Nothing goes ahead of
// the rest of a frame begun, nor of one that the connection's TryWrite was offered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "multiplexer/errors.hpp"
#include "multiplexer/frame.hpp"
#include "multiplexer/inbound.hpp"
#include "multiplexer/receive_buffers.hpp"
#include "multiplexer/send_queue.hpp"
#include "util/net/conn.hpp"
#include "util/sync/event.hpp"

namespace bridge::multiplexer {

struct Settings {
  std::size_t accept_backlog = 256;
  bool enable_keepalive = true;
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  // Limit for a frame to be queued and written; also how long a ping waits for its answer.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(30);
  std::uint32_t max_stream_window = 256 * 1024;
  // Only for streams this side opens, which the client never does.
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(75);
  std::chrono::nanoseconds stream_close_timeout = std::chrono::seconds(300);
  // Answers to the peer's pings waiting to be written; beyond it the oldest are dropped (a peer
  // that waits for each answer before its next ping never has more than one).
  std::size_t max_pending_ping_answers = 8;
  // Stream resets waiting to be written; beyond it new ones are dropped with a diagnostic line.
  std::size_t max_pending_resets = 1024;
  // After GoAway, how long streams are still taken once the peer has answered the ping that
  // follows the goaway: a peer may have decided to open a stream before it read the goaway and
  // send its SYN a little after its answer.
  std::chrono::nanoseconds goaway_settle = std::chrono::seconds(1);
  // Receives the session's diagnostic lines; by default standard error with a date prefix.
  std::function<void(std::string_view line)> diagnostics;
};

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the receiver, sender and keep-alive tasks over `conn`.
  static std::shared_ptr<Session> Accepting(util::ConnPtr conn, Settings settings = {});
  ~Session();

  struct Accepted {
    std::shared_ptr<Stream> stream;
    util::Error error;
  };
  // The next stream the peer opened, acknowledged; or the session's end cause. A stream that
  // the peer reset before it was taken is returned unacknowledged and reads as reset. A
  // cancelled Accept loses no stream: one whose acknowledgement was handed over comes next.
  boost::asio::awaitable<Accepted> Accept();

  // Ends the session with "session shutdown" unless it has ended; a second call does nothing.
  void Close();
  // Tells the peer that this side takes no new streams (a normal goaway); streams open go on.
  // The goaway and a ping after it go ahead of queued data. Once the ping's answer is back,
  // the peer has read the goaway; a stream it opens later than the settle time after that is
  // refused with a reset. Streams it opened before are served as usual. Safe from any thread;
  // a second call does nothing.
  void GoAway();
  // Whether the peer has answered the ping after our goaway, or the session has ended. Safe
  // from any thread.
  bool GoAwaySeen() const;
  // Whether streams are refused now: the settle time after the answer has passed, or the
  // session has ended. Safe from any thread.
  bool RefusingStreams() const;
  // Streams the peer opened that Accept has not yet returned, and the one it returned last
  // until Accept is called again: a caller that counts a stream as its own before it accepts
  // the next leaves no moment in which the stream is in neither count. Safe from any thread.
  std::size_t Unaccepted() const { return unaccepted_.load(); }
  bool IsClosed() const { return closed_.load(); }
  // Returns once the session has ended (or the wait is cancelled).
  boost::asio::awaitable<void> WaitClosed();
  // Returns once the sender has ended (or the wait is cancelled): a session that ends with a
  // goaway has written it, or failed to within the write limit, and closed the connection.
  boost::asio::awaitable<void> WaitSenderDone();
  // Why the session ended ("session shutdown" after an ordinary close); none while it lives.
  util::Error Cause() const;

  std::size_t NumStreams() const { return streams_.size(); }
  boost::asio::any_io_executor get_executor() const { return conn_->get_executor(); }
  const util::ConnPtr& conn() const { return conn_; }

 private:
  friend class Stream;
  class WaitedFrame;
  class FrameReader;

  Session(util::ConnPtr conn, Settings settings);
  void Start();

  // Each task holds the session alive until it ends.
  static boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> SendLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> KeepAliveLoop(std::shared_ptr<Session> self);
  // Does what a data or window-update frame asks; returns the session's end, if it ends.
  boost::asio::awaitable<std::optional<Ending>> HandleStreamFrame(const Header& header);
  void Pong(std::uint32_t value);

  // Hands a frame to the sender and waits until it is written or fails. Fails with "connection
  // write timeout" when that takes longer than the limit, and with operation_aborted when the
  // awaiting coroutine is cancelled; in both cases the frame is still written later (see
  // FrameStays). `urgent` frames go ahead of the queue.
  boost::asio::awaitable<util::Error> SendAndWait(const Header& header,
                                                  boost::asio::const_buffer payload = {},
                                                  bool urgent = false);
  // Writes the frame now without waiting, when the sender is idle and nothing is queued;
  // returns the bytes that went out, none when the sender is busy. Once tried, the rest of the
  // frame must be the next bytes written, even after 0: the connection may have taken more
  // than it reported.
  std::optional<std::size_t> TrySendNow(const Header& header, boost::asio::const_buffer payload);
  // Whether a SendAndWait that failed with `error` left its frame to be written later.
  static bool FrameStays(const util::Error& error);
  // Queues a header-only frame in stream order without waiting.
  void SendNoWait(const Header& header);
  void QueueReset(std::uint32_t id);

  void ArmSendWatchdog(util::SteadyTime at);
  // Stops the waits of frames that were not written in time; the frames stay.
  void ExpireWaits();

  // Ends the session once: records the cause, wakes everyone, closes the connection (after a
  // final goaway, when one is given).
  void Shutdown(util::Error cause, std::optional<GoAwayReason> final_goaway = std::nullopt);
  void ReleaseStream(std::uint32_t id);
  void Diagnostic(std::string_view severity, std::string_view text);
  void Diagnostic(const Note& note) {
    if (note) Diagnostic(note.severity, note.text);
  }

  util::ConnPtr conn_;
  Settings settings_;
  std::unique_ptr<FrameReader> reader_;
  std::atomic<bool> closed_{false};
  bool shutdown_ = false;  // strand-only twin of closed_
  mutable std::mutex cause_mu_;
  util::Error cause_;

  // Two full windows kept free at most: enough for the streams that take turns.
  ReceiveBufferPool receive_buffers_{2 * std::size_t{settings_.max_stream_window}};
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  util::Event accept_event_;
  util::Event closed_event_;

  SendQueue send_queue_{settings_.max_pending_ping_answers, settings_.max_pending_resets};
  std::optional<GoAwayReason> final_goaway_;
  std::unique_ptr<char[]> batch_;
  util::Event send_event_;  // the sender has work
  bool sender_done_ = false;
  bool writing_ = false;  // the sender is in a write
  util::Event sender_done_event_;
  std::unique_ptr<boost::asio::steady_timer> send_watchdog_;
  util::SteadyTime watchdog_at_ = util::kNoDeadline;
  std::uint64_t watchdog_generation_ = 0;

  struct PingWait {
    bool answered = false;
    util::Event event;
  };
  std::unordered_map<std::uint32_t, PingWait*> pings_;
  std::uint32_t next_ping_id_ = 0;
  // After GoAway: the ping that follows the goaway, until its answer; then new streams are
  // refused.
  std::optional<std::uint32_t> goaway_fence_;
  bool going_away_ = false;
  // When streams begin to be refused: the settle time after the goaway's fence was answered.
  std::atomic<util::SteadyTime> refuse_from_{util::SteadyTime::max()};
  std::atomic<std::size_t> unaccepted_{0};
  bool handed_over_ = false;  // the last stream Accept returned is still in unaccepted_
};

}  // namespace bridge::multiplexer
