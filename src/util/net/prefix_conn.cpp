/*
 * Reads drain a stored string first and reach the wrapped connection only once it is used up.
 */
#include "util/net/prefix_conn.hpp"

#include "util/net/forwarding_conn.hpp"
#include "util/sync/cancellation.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::util {
namespace {

namespace asio = boost::asio;

class PrefixConn : public ForwardingConn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix)
      : ForwardingConn(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::awaitable<boost::system::error_code> WaitReadable() override {
    if (offset_ < prefix_.size()) co_return boost::system::error_code{};
    co_return co_await inner()->WaitReadable();
  }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (offset_ < prefix_.size()) {
      // Comes before any byte is copied: a read aborted here leaves offset_ unmoved, so the next
      // one gets the same bytes.
      if (!co_await ReadyToHandOver()) co_return IoResult{asio::error::operation_aborted, 0};
      // With 10 bytes left and a buffer of 4, three reads return 4, 4 and 2; the last isn't topped
      // up from inner().
      std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      if (offset_ == prefix_.size()) {
        // The swap frees the storage, which clear() may keep; size and offset both 0 send later
        // calls to inner().
        std::string().swap(prefix_);
        offset_ = 0;
      }
      co_return IoResult{{}, n};
    }
    co_return co_await inner()->Read(buffer);
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace

ConnPtr WithPrefix(ConnPtr conn, std::string already_read) {
  if (already_read.empty()) return conn;
  return std::make_shared<PrefixConn>(std::move(conn), std::move(already_read));
}

}  // namespace bridge::util
