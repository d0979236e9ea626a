// Errors as values: an error code for identity plus, where the system words it, the full text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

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

// Errors of connections, with the texts that logs show.
enum class ConnErrc {
  timeout = 1,   // "i/o timeout": a read or write deadline passed
  closed,        // "use of closed network connection"
  short_write,   // "short write"
  not_supported, // "operation not supported"
};
const boost::system::error_category& conn_category();
boost::system::error_code make_error_code(ConnErrc e);

// A category whose codes can say that they are time-outs (as network errors can in Go).
class TimeoutAwareCategory : public boost::system::error_category {
 public:
  virtual bool is_timeout(int ev) const noexcept = 0;
};

// True when the error is a time-out: a deadline of one of our connections passed, or the system
// reported a time-out.
bool IsTimeout(const boost::system::error_code& ec);
inline bool IsTimeout(const Error& e) { return IsTimeout(e.code()); }

}  // namespace bridge::util

template <>
struct boost::system::is_error_code_enum<bridge::util::ConnErrc> : std::true_type {};
