/*
 * Builds text-carrying errors and the conditions that group codes from different layers. Comparing
 * a code with a Condition goes through make_error_condition, after which Boost asks both the
 * code's category and ConditionCategory whether they match. System and Asio codes are recognised
 * here, while other categories can claim their own.
 */
#include "util/error/error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace bridge::util {
namespace {

class GenericTextCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.text"; }
  std::string message(int) const override { return "error"; }
};

class ConditionCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.condition"; }
  std::string message(int ev) const override {
    switch (static_cast<Condition>(ev)) {
      case Condition::timeout:
        return "timed out";
      case Condition::connection_closed:
        return "connection closed or reset";
    }
    return "condition";
  }
  // System and Asio codes; our own categories claim theirs.
  bool equivalent(const boost::system::error_code& code, int condition) const noexcept override {
    // Both categories can carry errno values. Without this test, an equal number from an unrelated
    // category would match.
    const bool posix = code.category() == boost::system::system_category() ||
                       code.category() == boost::system::generic_category();
    switch (static_cast<Condition>(condition)) {
      case Condition::timeout:
        return posix && code.value() == ETIMEDOUT;
      case Condition::connection_closed:
        // eof belongs to a separate Asio category, so it is compared as a whole code, outside the
        // posix test.
        return code == boost::asio::error::eof || (posix && code.value() == ECONNRESET);
    }
    return false;
  }
};

}  // namespace

// The code is nonzero, so failed() holds even for an empty text, where message() falls back to the
// category's "error".
Error Error::Text(std::string text) {
  return Error(
      boost::system::error_code(static_cast<int>(GenericErrc::text), generic_text_category()),
      std::move(text));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += message();
  return Error(code_, std::move(text));
}

const boost::system::error_category& generic_text_category() {
  static const GenericTextCategory category;
  return category;
}

const boost::system::error_category& condition_category() {
  static const ConditionCategory category;
  return category;
}

boost::system::error_condition make_error_condition(Condition c) {
  return {static_cast<int>(c), condition_category()};
}

}  // namespace bridge::util
