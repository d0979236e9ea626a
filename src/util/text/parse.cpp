/*
 * Turns text into integers and booleans, with error texts in the form of Go's strconv. ParseInt
 * takes off the sign and base prefix, gathers the magnitude as unsigned and applies the signed
 * range only at the end. Underscores are skipped while digits are read, and their placement is
 * judged afterwards on the whole text.
 */
#include "util/text/parse.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "util/text/text.hpp"

namespace bridge::util {
namespace {

// Setting bit 0x20 lowers ASCII letters and leaves digits alone; no other ASCII character lands on
// a letter.
char Lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Go's rule for '_' in integer literals with a base prefix: only between digits.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_1 passes, while 1__0 and 1_ are refused.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

boost::system::result<std::int64_t, Error> ParseInt(std::string_view text) {
  auto syntax = [&] {
    return Error::Text(
        fmt::format("strconv.ParseInt: parsing {}: invalid syntax", util::Quote(text)));
  };
  auto range = [&] {
    return Error::Text(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", util::Quote(text)));
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: 010 is 8 and 08 is refused. A lone 0 leaves no digits,
      // and the value stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t value = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = Lower(c) - 'a' + 10;
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    // Reading goes on after an overflow so that a bad character further on is still reported as a
    // syntax error.
    if (overflow) continue;
    // Tested by division before multiplying, since the product itself could wrap.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) /
                    static_cast<unsigned>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (underscores && !UnderscoresOk(text)) return syntax();
  // The negative side reaches one further: magnitude 2^63 is accepted only with a minus, and 0 -
  // value then gives the lowest int64.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (overflow || (!negative && value >= kLimit) || (negative && value > kLimit)) return range();
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

boost::system::result<bool, Error> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  // Error converts to bool too, so the error side is named.
  return {
      boost::system::in_place_error,
      Error::Text(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", util::Quote(s)))};
}

}  // namespace bridge::util
