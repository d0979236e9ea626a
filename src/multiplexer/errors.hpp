#pragma once

#include <boost/system/error_code.hpp>

#include "util/error/error.hpp"

namespace bridge::multiplexer {

// The texts that session and stream operations can end with.
enum class Errc {
  session_shutdown = 1,      // "session shutdown"
  invalid_version,           // "invalid protocol version"
  invalid_msg_type,          // "invalid msg type"
  unexpected_go_away,        // "unexpected go away received"
  remote_protocol_error,     // goaway reason 1
  remote_internal_error,     // goaway reason 2
  keepalive_timeout,         // "keepalive timeout"
  connection_write_timeout,  // "connection write timeout"
  duplicate_stream,          // "duplicate stream initiated"
  recv_window_exceeded,      // "recv window exceeded"
  unexpected_flag,           // "unexpected flag"
  deadline_reached,          // "i/o deadline reached" (a time-out)
  stream_closed,             // "stream closed"
  connection_reset,          // "connection reset"
};

// Its "i/o deadline reached" is a util::Condition::timeout; "stream closed" and "connection
// reset" are util::Condition::connection_closed.
const boost::system::error_category& category();
boost::system::error_code make_error_code(Errc e);

}  // namespace bridge::multiplexer

template <>
struct boost::system::is_error_code_enum<bridge::multiplexer::Errc> : std::true_type {};
