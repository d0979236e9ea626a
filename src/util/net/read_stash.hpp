// Bytes that a cancelled read had already taken: the next read returns them first, so that
// racing a read against a timer never loses data. For Conn implementations.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>

namespace bridge::util {

class ReadStash {
 public:
  bool empty() const { return offset_ == bytes_.size(); }
  // Copies what fits into `out`; returns the count.
  std::size_t Take(boost::asio::mutable_buffer out) {
    std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    if (empty()) {
      std::string().swap(bytes_);
      offset_ = 0;
    }
    return n;
  }
  void Keep(const void* data, std::size_t n) { bytes_.append(static_cast<const char*>(data), n); }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace bridge::util
