// A Conn whose peer is the fuzz input: reads deliver it (in pieces whose sizes the input
// chooses, when asked), then end of stream; writes are swallowed.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/net/conn.hpp"

namespace bridge::fuzz {

class BytesConn : public util::Conn {
 public:
  BytesConn(boost::asio::any_io_executor ex, std::string_view data, bool pieces)
      : ex_(std::move(ex)), data_(data), pieces_(pieces) {}

  boost::asio::awaitable<util::IoResult> Read(boost::asio::mutable_buffer buffer) override {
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
  bool closed_ = false;
};

}  // namespace bridge::fuzz
