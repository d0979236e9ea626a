// Conn: the one network-connection abstraction (TCP, TLS, unix sockets, multiplexer streams and
// the decorators), with Go-style deadlines.
//
// Read and Write are started from the connection's executor (a strand); Close, CloseWrite and
// the deadline setters may be called from anywhere.
//
// Every operation honours the cancellation of the coroutine that awaits it, so that
// `co_await (conn->Read(b) || timer.async_wait(...))` and a Context race work: a cancelled
// operation completes promptly with operation_aborted. A cancelled Read never returns bytes:
// what arrived in the same turn is kept for the next Read. A cancelled Write reports the bytes
// that went out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "util/error/error.hpp"
#include "util/sync/deadline.hpp"

namespace bridge::util {

// Errors of connections, with the texts that logs show.
enum class ConnErrc {
  timeout = 1,    // "i/o timeout": a read or write deadline passed
  closed,         // "use of closed network connection"
  short_write,    // "short write"
  not_supported,  // "operation not supported"
};
const boost::system::error_category& conn_category();
boost::system::error_code make_error_code(ConnErrc e);

}  // namespace bridge::util

template <>
struct boost::system::is_error_code_enum<bridge::util::ConnErrc> : std::true_type {};

namespace bridge::util {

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
  // Reads as Read does, into `buffers` in order: a reader that wants the rest of one thing and
  // the start of the next takes both with one system call where the transport allows (else
  // only the first non-empty buffer is filled).
  virtual boost::asio::awaitable<IoResult> ReadV(
      std::span<const boost::asio::mutable_buffer> buffers);
  // Waits until a Read would not wait: bytes, end of stream or an error are there. A copy loop
  // waits here without holding a buffer. Bounded by the read deadline; where the transport
  // cannot tell, it completes at once.
  virtual boost::asio::awaitable<boost::system::error_code> WaitReadable() {
    co_return boost::system::error_code{};
  }
  // Whether bytes, end of stream or an error are there to read now, without waiting: a pooled
  // connection that should be silent and is not has been closed by its peer.
  virtual bool ReadReady() { return false; }
  // What is there to read now, without waiting: would_block when nothing is (always, where the
  // transport cannot tell). A copy loop that finds bytes this way skips a readiness round trip.
  virtual IoResult TryRead(boost::asio::mutable_buffer) {
    return IoResult{boost::asio::error::would_block, 0};
  }
  // Writes every byte, or fails with the count written so far.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) = 0;
  // Writes what can go now of `buffers`, in order, without waiting, and returns how much went:
  // would_block when nothing did (always, where the transport cannot tell, or while a Write is
  // in progress), any other error as Write would report it. A transport may take more than it
  // reports, even with would_block (TLS seals whole records and keeps what the socket does not
  // take yet): so the caller's next Writes must carry on with exactly the bytes of `buffers`
  // after the n reported, before any others. They start with these bytes; the transport skips
  // what it holds of them already.
  virtual IoResult TryWrite(std::span<const boost::asio::const_buffer>) {
    return IoResult{boost::asio::error::would_block, 0};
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

// An error of `op` ("read", "write") on `conn`, worded as Go's net package words it, since log
// readers and their tools know those forms: "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken
// pipe", "read tcp …: i/o timeout", and "EOF" for end of stream. Errors that did not come from
// the socket itself (a stream reset, TLS) keep their own text. The code is kept either way.
Error NetError(std::string_view op, const Conn& conn, boost::system::error_code ec);

// Reads exactly buffer.size() bytes unless an error comes first; n says how many arrived.
boost::asio::awaitable<IoResult> ReadFull(Conn& conn, boost::asio::mutable_buffer buffer);

}  // namespace bridge::util
