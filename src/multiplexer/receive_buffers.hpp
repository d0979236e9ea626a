// Receive buffers of a session's streams. A stream holds one only while bytes wait in it; a
// drained one comes back here and serves the next frame of any stream, so a busy stream does
// not free and fault in the same memory again for every frame. Used on the session's strand
// only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace bridge::multiplexer {

struct ReceiveBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class ReceiveBufferPool {
 public:
  // Keeps at most `keep_bytes` in free buffers; beyond it, the buffer given back is freed.
  explicit ReceiveBufferPool(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  ReceiveBufferPool(const ReceiveBufferPool&) = delete;
  ReceiveBufferPool& operator=(const ReceiveBufferPool&) = delete;

  // The smallest free buffer of at least `at_least` bytes, or a new one of `new_size` bytes
  // (`new_size` >= `at_least`).
  ReceiveBuffer Take(std::size_t at_least, std::size_t new_size);
  void Give(ReceiveBuffer buffer);
  std::size_t FreeBytes() const { return free_bytes_; }

 private:
  const std::size_t keep_bytes_;
  std::size_t free_bytes_ = 0;
  std::vector<ReceiveBuffer> free_;
};

// Makes room in `buffer` for `length` more bytes after the `tail - head` bytes at `head`,
// moving those to the front or into a larger buffer (at least double, at most `max_size`
// unless more is needed) taken from `pool`; the smaller one is freed. Updates head and tail;
// returns where the new bytes go.
char* MakeRoom(ReceiveBuffer& buffer, std::size_t& head, std::size_t& tail, std::size_t length,
               std::size_t max_size, ReceiveBufferPool& pool);

}  // namespace bridge::multiplexer
