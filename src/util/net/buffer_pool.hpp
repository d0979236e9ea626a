// Copy buffers of one size, shared by the copy loops of many connections. A loop holds one only
// from a read to the end of that read's write, so an idle connection holds none. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace bridge::util {

class BufferPool {
 public:
  // Keeps at most `keep` free buffers; more are given back to the allocator.
  explicit BufferPool(std::size_t size, std::size_t keep = 64) : size_(size), keep_(keep) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  class Buffer {
   public:
    Buffer(BufferPool& pool, std::unique_ptr<char[]> data) : pool_(&pool), data_(std::move(data)) {}
    Buffer(Buffer&&) = default;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() {
      if (data_) pool_->Return(std::move(data_));
    }
    char* data() const { return data_.get(); }
    std::size_t size() const { return pool_->size_; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> data_;
  };

  Buffer Get();
  std::size_t size() const { return size_; }

 private:
  void Return(std::unique_ptr<char[]> data);

  const std::size_t size_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace bridge::util
