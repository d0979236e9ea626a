/*
 * Puts bytes that were already taken from a connection back in front of it. Read hands out the
 * stored prefix first and goes to the inner Conn once it is used up; writes, deadlines, closing
 * and addresses pass straight through.
 */
#include "util/prefix_conn.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::util {
namespace {

namespace asio = boost::asio;

class PrefixConn : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (offset_ < prefix_.size()) {
      // A read never mixes prefix and socket bytes, so it may return less than the buffer holds.
      // With a 5-byte prefix and a 3-byte buffer, reads give 3, then 2, and the next one goes to
      // inner_.
      std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      // Frees the prefix's memory; with size and offset both 0, the test above fails from now on.
      if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
      co_return IoResult{{}, n};
    }
    co_return co_await inner_->Read(buffer);
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    co_return co_await inner_->Write(buffer);
  }
  asio::awaitable<IoResult> WriteMore(asio::const_buffer buffer) override {
    co_return co_await inner_->WriteMore(buffer);
  }
  boost::system::error_code Close() override { return inner_->Close(); }
  boost::system::error_code CloseWrite() override { return inner_->CloseWrite(); }
  boost::system::error_code SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  boost::system::error_code SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 private:
  ConnPtr inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace

ConnPtr WithPrefix(ConnPtr conn, std::string already_read) {
  if (already_read.empty()) return conn;
  return std::make_shared<PrefixConn>(std::move(conn), std::move(already_read));
}

}  // namespace bridge::util
