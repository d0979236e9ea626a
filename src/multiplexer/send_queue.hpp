// The frames waiting to be written, as plain values: what goes first, how a batch is filled,
// the rule that nothing comes between a header and the rest of its payload, and the waits that
// pass their limit, against a time the caller passes in. The session's sender writes the
// batches; nothing here waits or writes.
//
// Order in a batch: the rest of a frame begun, answers to the peer's pings, urgent frames (our
// pings, the goaway), stream resets, then the queue in order. Pings and resets belong to no
// stream's byte order, and a keep-alive that measured the queue's depth would end a slow but
// live connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "multiplexer/frame.hpp"
#include "util/error/error.hpp"
#include "util/sync/deadline.hpp"

namespace bridge::multiplexer {

// One frame to write. The payload is lent by the caller until the frame is copied into a batch
// or its waiter gives up (then it is copied here). A waiter, when there is one, learns the
// outcome once through Finish.
class PendingFrame {
 public:
  PendingFrame(const Header& header, const char* data, std::size_t size)
      : header_(EncodeHeader(header)), data_(data), size_(size) {}
  PendingFrame(const PendingFrame&) = delete;
  PendingFrame& operator=(const PendingFrame&) = delete;
  virtual ~PendingFrame() = default;

  // Whether someone still waits for the outcome.
  virtual bool Waiting() const { return false; }
  // Ends the wait with `result`; the frame itself is not touched.
  virtual void Finish(util::Error /*result*/) {}

  // The first `n` bytes of the frame went out already, perhaps none: the rest is sent as a frame
  // begun, before any other frame (the connection may hold more of it than it reported). A
  // header sent in part leaves its rest in front of the payload, both copied.
  void SkipSent(std::size_t n);
  // The waiter goes on without the frame; what it lent is copied, as the frame still goes out.
  void Abandon(util::Error why);

  util::SteadyTime expires = util::kNoDeadline;

 private:
  friend class SendQueue;
  HeaderBytes header_;
  bool header_copied_ = false;
  bool begun_ = false;  // bytes of it may be on their way: the rest goes before any other frame
  const char* data_;    // payload not yet copied into a batch
  std::size_t size_;
  std::unique_ptr<char[]> owned_;
};

class SendQueue {
 public:
  // Beyond `max_answers` ping answers the oldest are dropped (a peer that waits for each answer
  // before its next ping never has more than one); beyond `max_resets` new resets are refused.
  SendQueue(std::size_t max_answers, std::size_t max_resets)
      : max_answers_(max_answers), max_resets_(max_resets) {}

  void Push(std::unique_ptr<PendingFrame> frame) { queue_.push_back(std::move(frame)); }
  void PushUrgent(std::unique_ptr<PendingFrame> frame) { urgent_.push_back(std::move(frame)); }
  void AnswerPing(std::uint32_t value);
  // False when too many resets wait already; the reset is then dropped.
  bool Reset(std::uint32_t stream_id);

  // Whether a batch would have anything in it.
  bool HasWork() const {
    return !answers_.empty() || !urgent_.empty() || !resets_.empty() || !queue_.empty();
  }
  // Nothing waits and no batch is being written: a frame written now would go first anyway.
  bool Idle() const { return !HasWork() && in_flight_.empty(); }
  // The queue's front frame has begun to go out (its header and maybe some of its payload, or
  // bytes the connection took without reporting them) and its rest has not.
  bool HalfWritten() const { return !queue_.empty() && queue_.front()->begun_; }

  // Copies the next batch into `out` (at most `capacity` bytes, at least one header's worth)
  // and returns its length. Frames copied whole wait in the batch for Written.
  std::size_t Fill(char* out, std::size_t capacity);
  // The batch was written, or failed with `result`: its frames' waiters learn it.
  void Written(const util::Error& result);
  // Frames not in the batch fail with `result`; answers and resets are dropped.
  void FailWaiting(const util::Error& result);
  // Abandons the waits whose limit is `now` or earlier; returns the earliest limit still
  // ahead, kNoDeadline when none.
  util::SteadyTime Expire(util::SteadyTime now, const util::Error& why);

 private:
  const std::size_t max_answers_;
  const std::size_t max_resets_;
  std::deque<std::unique_ptr<PendingFrame>> queue_;      // in stream order
  std::deque<std::unique_ptr<PendingFrame>> urgent_;     // our pings and goaway
  std::deque<std::unique_ptr<PendingFrame>> in_flight_;  // in the batch being written
  std::deque<std::uint32_t> answers_;                    // opaque values of the peer's pings
  std::deque<std::uint32_t> resets_;                     // stream ids
};

}  // namespace bridge::multiplexer
