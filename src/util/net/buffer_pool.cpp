/*
 * Lends buffers from a mutex-guarded stack, allocating outside the lock when it is empty.
 */
#include "util/net/buffer_pool.hpp"

namespace bridge::util {

BufferPool::Buffer BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto data = std::move(free_.back());
      free_.pop_back();
      return Buffer(*this, std::move(data));
    }
  }
  // The bytes are uninitialised; reused buffers keep old contents.
  return Buffer(*this, std::unique_ptr<char[]>(new char[size_]));
}

void BufferPool::Return(std::unique_ptr<char[]> data) {
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(data));
}

}  // namespace bridge::util
