// The counting wrappers that the relay puts around both legs of a relayed stream, and the
// shared counters they add to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/net/conn.hpp"

namespace bridge::util {

using SharedCounter = std::shared_ptr<std::atomic<std::int64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Counts every byte its source delivers, whatever error comes with them.
class InstrumentedReader {
 public:
  InstrumentedReader(Conn& src, SharedCounter bytes_read)
      : src_(src), bytesRead_(std::move(bytes_read)) {}
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) {
    IoResult r = co_await src_.Read(buffer);
    bytesRead_->fetch_add(static_cast<std::int64_t>(r.n));
    co_return r;
  }
  IoResult TryRead(boost::asio::mutable_buffer buffer) {
    IoResult r = src_.TryRead(buffer);
    bytesRead_->fetch_add(static_cast<std::int64_t>(r.n));
    return r;
  }

 private:
  Conn& src_;
  SharedCounter bytesRead_;
};

// Counts every byte its sink accepted, a failed write's part included.
class InstrumentedWriter {
 public:
  InstrumentedWriter(Conn& src, SharedCounter bytes_written)
      : src_(src), bytesWritten_(std::move(bytes_written)) {}
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) {
    IoResult r = co_await src_.Write(buffer);
    bytesWritten_->fetch_add(static_cast<std::int64_t>(r.n));
    co_return r;
  }

 private:
  Conn& src_;
  SharedCounter bytesWritten_;
};

}  // namespace bridge::util
