/*
 * Makes the multiplexer's Errc values usable as Boost error codes. make_error_code pairs a value
 * with the one shared Category, which supplies its text and decides which general util::Condition
 * it matches.
 */
#include "multiplexer/errors.hpp"

namespace bridge::multiplexer {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.multiplexer"; }
  // Lets callers test for a general condition without knowing Errc. Only deadline_reached matches
  // `timeout`; keepalive_timeout and connection_write_timeout do not. Other conditions fall back
  // to Boost's default comparison.
  bool equivalent(int code,
                  const boost::system::error_condition& condition) const noexcept override {
    const auto e = static_cast<Errc>(code);
    if (condition == util::Condition::timeout) return e == Errc::deadline_reached;
    if (condition == util::Condition::connection_closed) {
      return e == Errc::stream_closed || e == Errc::connection_reset;
    }
    return error_category::equivalent(code, condition);
  }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::session_shutdown:
        return "session shutdown";
      case Errc::invalid_version:
        return "invalid protocol version";
      case Errc::invalid_msg_type:
        return "invalid msg type";
      case Errc::unexpected_go_away:
        return "unexpected go away received";
      case Errc::remote_protocol_error:
        return "remote end sent go away with a protocol error";
      case Errc::remote_internal_error:
        return "remote end sent go away with an internal error";
      case Errc::keepalive_timeout:
        return "keepalive timeout";
      case Errc::connection_write_timeout:
        return "connection write timeout";
      case Errc::duplicate_stream:
        return "duplicate stream initiated";
      case Errc::recv_window_exceeded:
        return "recv window exceeded";
      case Errc::unexpected_flag:
        return "unexpected flag";
      case Errc::deadline_reached:
        return "i/o deadline reached";
      case Errc::stream_closed:
        return "stream closed";
      case Errc::connection_reset:
        return "connection reset";
    }
    // Reached for numbers outside the listed values, since an error code can carry any int.
    return "multiplexer error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Boost tells categories without an id apart by address, so all codes must refer to this one
  // object; a second instance would make equal codes compare unequal.
  static const Category c;
  return c;
}

boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace bridge::multiplexer
