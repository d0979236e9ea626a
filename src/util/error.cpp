/*
 * Supplies the category objects behind text-only and connection errors, and decides which codes
 * count as time-outs. A ConnErrc becomes a code of conn_category(), whose base class lets
 * IsTimeout ask the category itself before it falls back to the system's number. Error values
 * carry fuller wording beside such a code.
 */
#include "util/error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace bridge::util {
namespace {

class GenericTextCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.text"; }
  std::string message(int) const override { return "error"; }
};

class ConnCategory : public TimeoutAwareCategory {
 public:
  bool is_timeout(int ev) const noexcept override {
    return static_cast<ConnErrc>(ev) == ConnErrc::timeout;
  }
  const char* name() const noexcept override { return "bridge.conn"; }
  std::string message(int ev) const override {
    switch (static_cast<ConnErrc>(ev)) {
      case ConnErrc::timeout: return "i/o timeout";
      case ConnErrc::closed: return "use of closed network connection";
      case ConnErrc::short_write: return "short write";
      case ConnErrc::not_supported: return "operation not supported";
    }
    return "connection error";
  }
};

}  // namespace

Error Error::Text(std::string text) {
  return Error(boost::system::error_code(static_cast<int>(GenericErrc::text), generic_text_category()),
               std::move(text));
}

// Only the words change, so tests on code() answer as before. Wrapping "refused" with the prefix
// "dial" gives "dial: refused".
Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += message();
  return Error(code_, std::move(text));
}

const boost::system::error_category& generic_text_category() {
  // Boost tells categories without an id apart by address, so codes compare equal only when they
  // share this one instance.
  static const GenericTextCategory category;
  return category;
}

const boost::system::error_category& conn_category() {
  static const ConnCategory category;
  return category;
}

boost::system::error_code make_error_code(ConnErrc e) {
  return {static_cast<int>(e), conn_category()};
}

bool IsTimeout(const boost::system::error_code& ec) {
  if (!ec) return false;
  // Enum values overlap between categories, so the number is interpreted only by the category that
  // issued it.
  if (const auto* aware = dynamic_cast<const TimeoutAwareCategory*>(&ec.category())) {
    return aware->is_timeout(ec.value());
  }
  return ec.category() == boost::system::system_category() && ec.value() == ETIMEDOUT;
}

}  // namespace bridge::util
