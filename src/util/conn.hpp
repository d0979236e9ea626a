// Conn: the one network-connection abstraction (TCP, TLS, unix sockets, multiplexer streams and
// the counting wrappers), with Go-style deadlines.
//
// Read and Write are started from the connection's executor (a strand); Close, CloseWrite and
// the deadline setters may be called from anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.hpp"

namespace bridge::util {

using SteadyTime = std::chrono::steady_clock::time_point;
// The zero deadline: no deadline.
inline constexpr SteadyTime kNoDeadline{};

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte, or fails. End of stream is boost::asio::error::eof. Bytes may come
  // together with an error.
  virtual boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) = 0;
  // Writes every byte, or fails with the count written so far.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) = 0;
  // A write that says more data follows at once (a frame header before its payload), so that a
  // transport may send both in one segment. The same as Write where the transport cannot.
  virtual boost::asio::awaitable<IoResult> WriteMore(boost::asio::const_buffer buffer) {
    co_return co_await Write(buffer);
  }

  // Closes both directions; pending and later operations fail. A second call returns
  // ConnErrc::closed.
  virtual boost::system::error_code Close() = 0;
  // Half-close: no more writes; the peer sees end of stream. Not every transport has it.
  virtual boost::system::error_code CloseWrite() { return ConnErrc::not_supported; }

  // A deadline in the past fails pending and later operations with a time-out error;
  // kNoDeadline clears it.
  virtual boost::system::error_code SetReadDeadline(SteadyTime deadline) = 0;
  virtual boost::system::error_code SetWriteDeadline(SteadyTime deadline) = 0;
  boost::system::error_code SetDeadline(SteadyTime deadline) {
    auto ec = SetReadDeadline(deadline);
    auto ec2 = SetWriteDeadline(deadline);
    return ec ? ec : ec2;
  }

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual boost::asio::any_io_executor get_executor() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buffer.size() bytes unless an error comes first; n says how many arrived.
boost::asio::awaitable<IoResult> ReadFull(Conn& conn, boost::asio::mutable_buffer buffer);

}  // namespace bridge::util
