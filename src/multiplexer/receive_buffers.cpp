/*
 * Recycles receive buffers and makes space in them for arriving payloads. MakeRoom tries the
 * cheapest way first: append, then move the waiting bytes to the front, then take a larger buffer
 * from the pool. The caller writes at the returned pointer and advances `tail` itself.
 */
#include "multiplexer/receive_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::multiplexer {

ReceiveBuffer ReceiveBufferPool::Take(std::size_t at_least, std::size_t new_size) {
  auto best = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->capacity >= at_least && (best == free_.end() || it->capacity < best->capacity))
      best = it;
  }
  if (best != free_.end()) {
    // The last entry fills the gap, which is cheap and harmless because the order of free_ has no
    // meaning.
    ReceiveBuffer buffer = std::move(*best);
    *best = std::move(free_.back());
    free_.pop_back();
    free_bytes_ -= buffer.capacity;
    return buffer;
  }
  return ReceiveBuffer{std::unique_ptr<char[]>(new char[new_size]), new_size};
}

void ReceiveBufferPool::Give(ReceiveBuffer buffer) {
  // A stream that holds no buffer can give its empty one back without effect.
  if (!buffer.data) return;
  if (free_bytes_ + buffer.capacity > keep_bytes_) return;  // freed here
  free_bytes_ += buffer.capacity;
  free_.push_back(std::move(buffer));
}

char* MakeRoom(ReceiveBuffer& buffer, std::size_t& head, std::size_t& tail, std::size_t length,
               std::size_t max_size, ReceiveBufferPool& pool) {
  const std::size_t live = tail - head;
  if (live == 0) head = tail = 0;
  if (tail + length <= buffer.capacity) return buffer.data.get() + tail;
  if (live + length <= buffer.capacity) {
    // memmove, because the old and new places can overlap.
    std::memmove(buffer.data.get(), buffer.data.get() + head, live);
  } else {
    // Grows with what arrives: the first frame's size, then doubling.
    const std::size_t needed = live + length;
    // With capacity 4096, 4000 bytes waiting and 1000 arriving, 5000 are needed and 8192 are asked
    // for; a max_size of 6000 would make it 6000. An empty buffer gets exactly `length`.
    const std::size_t size =
        std::max(needed, std::min(buffer.capacity * 2, std::max(max_size, needed)));
    ReceiveBuffer larger = pool.Take(needed, size);
    if (live > 0) std::memcpy(larger.data.get(), buffer.data.get() + head, live);
    // Freed, not pooled: a stream that outgrew it is backed up, and its memory should not
    // outlast the backlog.
    buffer = std::move(larger);
  }
  head = 0;
  tail = live;
  return buffer.data.get() + tail;
}

}  // namespace bridge::multiplexer
