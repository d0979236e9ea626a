// A Conn whose peer is the fuzz input: reads deliver it (in pieces whose sizes the input
// chooses, when asked), then end of stream; writes are swallowed. With `yield`, every read lets
// the other tasks run first, and the end of stream waits until the other side has stopped
// writing, so that what the input started (relays, exchanges) runs before the connection ends.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/net/conn.hpp"

namespace bridge::fuzz {

class BytesConn : public util::Conn {
 public:
  BytesConn(boost::asio::any_io_executor ex, std::string_view data, bool pieces, bool yield = false)
      : ex_(std::move(ex)), data_(data), pieces_(pieces), yield_(yield) {}

  boost::asio::awaitable<util::IoResult> Read(boost::asio::mutable_buffer buffer) override {
    if (yield_ && !closed_) {
      if (data_.empty()) {
        // The end comes once the other side has written nothing for a few milliseconds.
        const auto start = std::chrono::steady_clock::now();
        boost::asio::steady_timer timer(ex_);
        while (std::chrono::steady_clock::now() - last_write_ < std::chrono::milliseconds(3) &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
          timer.expires_after(std::chrono::milliseconds(1));
          auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return util::IoResult{boost::asio::error::operation_aborted, 0};
        }
      } else {
        co_await boost::asio::post(ex_, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }
    if (closed_ || data_.empty()) co_return util::IoResult{boost::asio::error::eof, 0};
    std::size_t n = std::min(buffer.size(), data_.size());
    // The first byte of what is left says how big this piece is.
    if (pieces_) n = std::min<std::size_t>(n, 1 + static_cast<std::uint8_t>(data_[0]) % 17);
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return util::IoResult{{}, n};
  }
  boost::asio::awaitable<util::IoResult> Write(boost::asio::const_buffer buffer) override {
    if (closed_) co_return util::IoResult{util::ConnErrc::closed, 0};
    last_write_ = std::chrono::steady_clock::now();
    co_return util::IoResult{{}, buffer.size()};
  }
  boost::system::error_code Close() override {
    closed_ = true;
    return {};
  }
  boost::system::error_code SetReadDeadline(util::SteadyTime) override { return {}; }
  boost::system::error_code SetWriteDeadline(util::SteadyTime) override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  boost::asio::any_io_executor get_executor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::string_view data_;
  bool pieces_;
  bool yield_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

}  // namespace bridge::fuzz
