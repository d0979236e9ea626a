/*
 * Holds the transport-independent part of connections: error codes, default vectored reads,
 * exact-length reads and log wording. ReadV and ReadFull are built on the virtual Read, so they
 * rely on its promise of at least one byte or an error. NetError adds words and addresses to a
 * code that stays unchanged for callers to test.
 */
#include "util/net/conn.hpp"

#include <cctype>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/sync/cancellation.hpp"

namespace bridge::util {
namespace {

class ConnCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.conn"; }
  std::string message(int ev) const override {
    switch (static_cast<ConnErrc>(ev)) {
      case ConnErrc::timeout:
        return "i/o timeout";
      case ConnErrc::closed:
        return "use of closed network connection";
      case ConnErrc::short_write:
        return "short write";
      case ConnErrc::not_supported:
        return "operation not supported";
    }
    return "connection error";
  }
  // Lets `ec == Condition::timeout` hold for this category's codes, which ConditionCategory does
  // not know. Other conditions get the default comparison.
  bool equivalent(int code,
                  const boost::system::error_condition& condition) const noexcept override {
    if (condition == Condition::timeout) return static_cast<ConnErrc>(code) == ConnErrc::timeout;
    if (condition == Condition::connection_closed)
      return static_cast<ConnErrc>(code) == ConnErrc::closed;
    return error_category::equivalent(code, condition);
  }
};

}  // namespace

const boost::system::error_category& conn_category() {
  static const ConnCategory category;
  return category;
}

boost::system::error_code make_error_code(ConnErrc e) {
  return {static_cast<int>(e), conn_category()};
}

// The span is only a view, so the caller's array must outlive the wait. With sizes 0, 5 and 8,
// only the 5-byte buffer is filled.
boost::asio::awaitable<IoResult> Conn::ReadV(std::span<const boost::asio::mutable_buffer> buffers) {
  for (const auto& buffer : buffers) {
    if (buffer.size() > 0) co_return co_await Read(buffer);
  }
  co_return co_await Read(boost::asio::mutable_buffer());
}

// With a 10-byte buffer, reads of 4 and then 6 bytes with eof succeed with n = 10, while 4 bytes
// with eof return eof and n = 4. An empty buffer succeeds without a Read.
boost::asio::awaitable<IoResult> ReadFull(Conn& conn, boost::asio::mutable_buffer buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    // Cancelled after a part arrived: the next read would throw.
    if (total > 0 && IsCancelled(co_await boost::asio::this_coro::cancellation_state)) {
      co_return IoResult{boost::asio::error::operation_aborted, total};
    }
    IoResult r = co_await conn.Read(buffer + total);
    total += r.n;
    if (r.ec) {
      // An error that arrives together with the last missing bytes does not matter.
      if (total == buffer.size()) break;
      co_return IoResult{r.ec, total};
    }
  }
  co_return IoResult{{}, total};
}

Error NetError(std::string_view op, const Conn& conn, boost::system::error_code ec) {
  if (ec == boost::asio::error::eof) return Error(ec, "EOF");
  std::string cause;
  if (ec == ConnErrc::timeout || ec == ConnErrc::closed) {
    cause = ec.message();
  } else if (ec == boost::asio::error::operation_aborted) {
    // This branch must precede the system one, because on POSIX operation_aborted is itself a
    // system code.
    cause = make_error_code(ConnErrc::closed).message();
  } else if (ec.category() == boost::system::system_category()) {
    cause = std::string(op) + ": " + ec.message();
    // Skips the operation and ": " to reach the message's first letter. For "write" that is index
    // 5 + 2 = 7, turning "write: Broken pipe" into "write: broken pipe".
    std::size_t lead = op.size() + 2;
    if (lead < cause.size()) {
      cause[lead] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[lead])));
    }
  } else {
    return Error(ec);
  }
  std::string remote = conn.RemoteAddr();
  std::string local = conn.LocalAddr();
  // A slash in either address marks a unix socket, so one side may be unnamed.
  const bool unix_socket =
      remote.find('/') != std::string::npos || local.find('/') != std::string::npos;
  return Error(ec, std::string(op) + (unix_socket ? " unix " : " tcp ") + local + "->" + remote +
                       ": " + cause);
}

}  // namespace bridge::util
