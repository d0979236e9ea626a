/*
 * Packs waiting frames into batches and reports the outcome to their waiters. Fill moves a frame
 * to in_flight_ once its last byte is copied, and Written settles those frames, so each Fill needs
 * its Written before the next. A frame that doesn't fit stays at the front of queue_ and continues
 * in the next batch. FailWaiting leaves in_flight_ alone, as that batch is still being written.
 */
#include "multiplexer/send_queue.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::multiplexer {

void PendingFrame::SkipSent(std::size_t n) {
  begun_ = true;
  // Begun with the header still to copy: Fill then sends the frame from its first byte, ahead of
  // all others.
  if (n == 0) return;
  header_copied_ = true;
  if (n >= header_.size()) {
    data_ += n - header_.size();
    size_ -= n - header_.size();
    return;
  }
  // With 5 bytes out and a payload of 100, the 7 header bytes left and the payload become one
  // block of 107, which Fill treats as payload.
  const std::size_t rest = header_.size() - n;
  std::unique_ptr<char[]> copy(new char[rest + size_]);
  std::memcpy(copy.get(), header_.data() + n, rest);
  if (size_ > 0) std::memcpy(copy.get() + rest, data_, size_);
  owned_ = std::move(copy);
  data_ = owned_.get();
  size_ += rest;
}

void PendingFrame::Abandon(util::Error why) {
  // The lender may reuse its memory once the wait ends, so the copy must come before Finish. Bytes
  // already in owned_ need no second copy.
  if (size_ > 0 && !owned_) {
    owned_.reset(new char[size_]);
    std::memcpy(owned_.get(), data_, size_);
    data_ = owned_.get();
  }
  Finish(std::move(why));
}

void SendQueue::AnswerPing(std::uint32_t value) {
  if (answers_.size() >= max_answers_) answers_.pop_front();
  answers_.push_back(value);
}

bool SendQueue::Reset(std::uint32_t stream_id) {
  if (resets_.size() >= max_resets_) return false;
  resets_.push_back(stream_id);
  return true;
}

std::size_t SendQueue::Fill(char* out, std::size_t capacity) {
  std::size_t len = 0;
  auto put = [&](const HeaderBytes& h) {
    std::memcpy(out + len, h.data(), h.size());
    len += h.size();
  };
  // Copies the queue's front frame, or as much of it as fits; true when it is complete.
  auto put_front = [&]() {
    PendingFrame& f = *queue_.front();
    if (!f.header_copied_) {
      // A header is never split between batches; with fewer than 12 bytes free the frame waits.
      if (len + kHeaderSize > capacity) return false;
      put(f.header_);
      f.header_copied_ = f.begun_ = true;
    }
    // A payload of 100000 in an empty batch of 65536 sends 65524 bytes after the header and leaves
    // 34476 for the next batch.
    if (std::size_t take = std::min(f.size_, capacity - len); take > 0) {
      std::memcpy(out + len, f.data_, take);
      f.data_ += take;
      f.size_ -= take;
      len += take;
    }
    if (f.size_ > 0) return false;
    in_flight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    return true;
  };
  // The rest of a frame that the last batch began comes first: nothing may come between a
  // header and its payload.
  if (HalfWritten() && !put_front()) return len;
  while (!answers_.empty() && len + kHeaderSize <= capacity) {
    put(EncodeHeader(MakeHeader(FrameType::Ping, flags::kAck, 0, answers_.front())));
    answers_.pop_front();
  }
  while (!urgent_.empty() && len + kHeaderSize <= capacity) {
    // Only the header is copied, so an urgent frame must have no payload; pings and goaways carry
    // their value in `length`.
    put(urgent_.front()->header_);
    in_flight_.push_back(std::move(urgent_.front()));
    urgent_.pop_front();
  }
  while (!resets_.empty() && len + kHeaderSize <= capacity) {
    put(EncodeHeader(MakeHeader(FrameType::WindowUpdate, flags::kRst, resets_.front(), 0)));
    resets_.pop_front();
  }
  while (!queue_.empty() && put_front()) {
  }
  return len;
}

void SendQueue::Written(const util::Error& result) {
  // Moved out first: a waiter's Finish may queue the next frame.
  auto written = std::move(in_flight_);
  in_flight_.clear();
  for (auto& frame : written)
    frame->Finish(result);
}

void SendQueue::FailWaiting(const util::Error& result) {
  for (auto* list : {&urgent_, &queue_}) {
    // Emptied before any Finish, so a waiter that queues a new frame doesn't disturb this loop.
    auto frames = std::move(*list);
    list->clear();
    for (auto& frame : frames)
      frame->Finish(result);
  }
  answers_.clear();
  resets_.clear();
}

util::SteadyTime SendQueue::Expire(util::SteadyTime now, const util::Error& why) {
  util::SteadyTime next = util::kNoDeadline;
  for (auto* list : {&urgent_, &queue_, &in_flight_}) {
    for (auto& frame : *list) {
      if (!frame->Waiting()) continue;
      if (frame->expires <= now) {
        // Ends only the wait: the frame keeps its place in the list, since dropping one half sent
        // would break the byte stream.
        frame->Abandon(why);
      } else if (next == util::kNoDeadline || frame->expires < next) {
        next = frame->expires;
      }
    }
  }
  return next;
}

}  // namespace bridge::multiplexer
