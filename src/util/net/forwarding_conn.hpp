// A Conn that hands every operation to another; decorators override what they change.
#pragma once

#include <utility>

#include "util/net/conn.hpp"

namespace bridge::util {

// Passes each call below to the wrapped Conn with the same arguments and returns its result
// unchanged. The methods do not build on one another, so overriding one leaves the others as they
// are: a decorator that keeps bytes of its own for Read must also override WaitReadable and
// ReadReady, which otherwise report only on the inner Conn.
class ForwardingConn : public Conn {
 public:
  // The pointer must not be null, as the methods use it without a test.
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) override {
    co_return co_await inner_->Read(buffer);
  }
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override {
    co_return co_await inner_->WaitReadable();
  }
  bool ReadReady() override { return inner_->ReadReady(); }
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) override {
    co_return co_await inner_->Write(buffer);
  }
  boost::system::error_code Close() override { return inner_->Close(); }
  boost::system::error_code CloseWrite() override { return inner_->CloseWrite(); }
  boost::system::error_code SetReadDeadline(SteadyTime t) override {
    return inner_->SetReadDeadline(t);
  }
  boost::system::error_code SetWriteDeadline(SteadyTime t) override {
    return inner_->SetWriteDeadline(t);
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  boost::asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 protected:
  // The reference is const, so a derived class can call the wrapped Conn but not replace it.
  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
};

}  // namespace bridge::util
