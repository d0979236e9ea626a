// Errors as values: an error code for identity plus, where the system words it, the full text;
// and the conditions that callers test for whatever layer produced the code.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

namespace bridge::util {

class Error {
 public:
  Error() = default;
  Error(boost::system::error_code code) : code_(code) {}  // NOLINT: implicit on purpose
  Error(boost::system::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  // An error known only by its text.
  static Error Text(std::string text);

  bool failed() const { return code_.failed(); }
  explicit operator bool() const { return failed(); }
  const boost::system::error_code& code() const { return code_; }
  std::string message() const { return text_.empty() ? code_.message() : text_; }

  // Same code, text "prefix: <message>".
  Error Wrap(std::string_view prefix) const;

 private:
  boost::system::error_code code_;
  std::string text_;
};

// The category of errors known only by their text.
enum class GenericErrc { text = 1 };
const boost::system::error_category& generic_text_category();

// What a failure means to its caller, as Beast's condition::timeout: `ec == Condition::timeout`
// holds for a passed deadline of any of our connections, a stream's deadline and the system's
// ETIMEDOUT alike. Categories of our own claim their codes through `equivalent`.
enum class Condition {
  timeout = 1,        // "timed out"
  connection_closed,  // "connection closed or reset": end of stream, reset by the peer, closed here
};
const boost::system::error_category& condition_category();
boost::system::error_condition make_error_condition(Condition c);

}  // namespace bridge::util

template <>
struct boost::system::is_error_condition_enum<bridge::util::Condition> : std::true_type {};

namespace bridge::util {

inline bool IsTimeout(const boost::system::error_code& ec) {
  return ec == Condition::timeout;
}
inline bool IsTimeout(const Error& e) {
  return IsTimeout(e.code());
}
inline bool IsConnectionClosed(const boost::system::error_code& ec) {
  return ec == Condition::connection_closed;
}

}  // namespace bridge::util
