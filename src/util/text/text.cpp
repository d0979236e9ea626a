/*
 * Converts between values and their text forms: runes and UTF-8, durations, civil times, quoted
 * strings, lists, maps and URLs with the password masked. TrimSpace, ToValidUtf8 and Quote walk
 * their input by asking DecodeRune for one rune and moving on by the size it returns, which is at
 * least 1, so the loops end. Quote and QuoteRune share AppendEscapedRune, which leans on IsPrint
 * and AppendRune. FormatDuration builds its text backwards through AppendFraction and AppendInt,
 * and FormatRfc3339 gets its fields from ToCivil. The functions share no mutable state, so they
 * can be called in any order.
 */
#include "util/text/text.hpp"

#include <algorithm>
#include <array>

namespace bridge::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Writes v/10^prec with its trailing zeros removed; returns v/10^prec.
std::uint64_t AppendFraction(std::string& rev, std::uint64_t v, int prec) {
  // Digits come out lowest first, which suits the reversed buffer. Trailing zeros are met first
  // and skipped until a digit other than 0 turns `print` on: v=1500 with prec=3 pushes "5" and
  // ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  // No point is written when all the fraction digits were 0, so 2000 with prec=3 ends as plain
  // "2".
  if (print) rev.push_back('.');
  return v;
}

void AppendInt(std::string& rev, std::uint64_t v) {
  // The loop below writes nothing for 0, yet the seconds of "1m0s" need their digit.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the IsPrint test: the quote and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // The remaining control characters below the space, and DEL, fit two hex digits: 0x1B becomes
  // \x1b.
  if (r < U' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xf]);
    out.push_back(kHex[r & 0xf]);
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.push_back(kHex[(r >> shift) & 0xf]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4)
      out.push_back(kHex[(r >> shift) & 0xf]);
  }
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  // The sign goes before the zeros and does not count towards `width`: -5 at width 4 gives -0005.
  // Longer numbers are not cut.
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i)
    out.push_back('0');
  out += digits;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xFFFD, 1};
  // Empty input also reports size 1, so a caller must test for the end of its text before it skips
  // `size` bytes.
  if (s.empty()) return kBad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  // Example: C2 B5 gives (0x02 << 6) | 0x35 = U+00B5.
  if (InRange(b0, 0xC2, 0xDF)) {
    if (s.size() < 2 || !InRange(at(1), 0x80, 0xBF)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  }
  if (InRange(b0, 0xE0, 0xEF)) {
    // The second byte's range depends on the lead. After 0xE0 it starts at 0xA0, since lower
    // values would fit in two bytes; after 0xED it stops at 0x9F, which keeps out the surrogates
    // U+D800 to U+DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !InRange(at(1), lo, hi) || !InRange(at(2), 0x80, 0xBF)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (InRange(b0, 0xF0, 0xF4)) {
    // After 0xF0 a second byte below 0x90 would encode a value under U+10000, and after 0xF4 one
    // above 0x8F would pass U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !InRange(at(1), lo, hi) || !InRange(at(2), 0x80, 0xBF) ||
        !InRange(at(3), 0x80, 0xBF))
      return kBad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) |
                                  ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4};
  }
  return kBad;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Forward only: a byte that is not valid UTF-8 is never space, so the last rune that is not
  // space ends the text however the bytes before it decode.
  std::size_t begin = 0;
  // One past the last rune that is not space; inner spaces are kept because a later rune moves it
  // on.
  std::size_t end = 0;
  bool leading = true;
  for (std::size_t at = 0; at < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(at));
    if (!IsSpace(d.rune)) {
      if (leading) begin = at;
      leading = false;
      end = at + d.size;
    }
    at += d.size;
  }
  // `leading` still set means that the text was empty or all space. Otherwise the result points
  // into the caller's text and must not outlive it.
  return leading ? std::string_view() : s.substr(begin, end - begin);
}

void AppendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry are replaced, so what is appended is always well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Covers DEL, the C1 controls, the no-break space (0xA0) and the soft hyphen (0xAD).
  if (r <= 0xA0 || r == 0xAD) return false;
  // Separators, format characters, surrogates, private use and non-characters are not printable;
  // everything else assigned to letters, marks, numbers, punctuation and symbols is.
  struct Span {
    char32_t lo, hi;
  };
  static constexpr Span kNotPrintable[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so this catches the last two code points of a
  // plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r > 0x10FFFF) return false;
  for (const auto& span : kNotPrintable) {
    if (r >= span.lo && r <= span.hi) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = DecodeRune(s);
    // The size tells a bad byte from a genuine U+FFFD in the input, which takes three bytes and is
    // copied as it stands. A replaced byte grows to three, so the output can outgrow the
    // reservation.
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  // Each element: a decimal number with an optional fraction, then a unit.
  struct Unit {
    std::string_view name;
    double nanoseconds;
  };
  // The microsecond has three spellings: "us", and "s" after either the micro sign U+00B5 or the
  // Greek letter mu U+03BC.
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},  {"\xc2\xb5s", 1e3},
                                    {"\xce\xbcs", 1e3}, {"ms", 1e6},  {"s", 1e9},
                                    {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    std::size_t digits = 0;
    while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.'))
      ++digits;
    std::string_view number = s.substr(0, digits);
    // Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on both.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
      return std::nullopt;
    double value = 0;
    double scale = 1;
    bool fraction = false;
    for (char c : number) {
      if (c == '.') {
        fraction = true;
      } else if (fraction) {
        // Each fraction digit weighs a tenth of the one before: "1.25" adds 2 * 0.1 and then 5 *
        // 0.01 to 1.
        scale /= 10;
        value += (c - '0') * scale;
      } else {
        value = value * 10 + (c - '0');
      }
    }
    s.remove_prefix(digits);
    std::size_t unit_end = 0;
    // The unit runs up to the next digit or point and must match a table name whole. "1h30m"
    // splits into 1 h and 30 m, while "1h 30m" is refused because its first unit would be "h "
    // with the space.
    while (unit_end < s.size() && !(s[unit_end] >= '0' && s[unit_end] <= '9') && s[unit_end] != '.')
      ++unit_end;
    std::string_view unit = s.substr(0, unit_end);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (!found) return std::nullopt;
    s.remove_prefix(unit_end);
    total += value * found->nanoseconds;
    // Checked after each element and before the cast, since converting a double outside the int64
    // range is undefined. The bound lies a little under the int64 maximum of about 9.22e18.
    if (total > 9.2e18) return std::nullopt;
  }
  auto nanoseconds = static_cast<std::int64_t>(total);
  return negative ? -nanoseconds : nanoseconds;
}

std::string FormatDuration(std::int64_t nanoseconds) {
  bool negative = nanoseconds < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 defined; its magnitude, 2^63,
  // does not fit the signed type.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(nanoseconds)
                             : static_cast<std::uint64_t>(nanoseconds);
  std::string rev;  // built back to front
  // Below one second a single unit is used, and `prec` is the number of decimal digits between it
  // and the nanosecond: 12500000 with prec=6 gives "12.5ms".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      rev = "sn";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev = "s\xB5\xC2";  // "µs" reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    u = AppendFraction(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev = "s";
    // Takes the nine nanosecond digits off and leaves whole seconds in `u`. 3723 seconds then
    // split into 3 s, 2 m and 1 h, for "1h2m3s".
    u = AppendFraction(rev, u, 9);
    AppendInt(rev, u % 60);
    u /= 60;
    // Larger units appear only when something is left for them, but smaller ones stay even at 0,
    // as in "1h0m0s". Hours are the largest unit and have no upper limit of 24.
    if (u > 0) {
      rev.push_back('m');
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    DecodedRune d = b < 0x80 ? DecodedRune{b, 1} : DecodeRune(s);
    // A byte that does not decode is written by its own value, such as \xff, so it stays visible
    // in the quoted text instead of turning into U+FFFD.
    if (d.size == 1 && d.rune == 0xFFFD) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

CivilTime ToCivil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 are moved to the day below: -1 becomes day
  // -1 with 86399 seconds, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime t{};
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  // Days to civil date (proleptic Gregorian), valid for the whole int64 day range we use.
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative `z` rounds down, so `doe`
  // stays within 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. For 1970-01-01, z=719468 gives era 4, doe 135080
  // and yoe 369, so y=1969; doy is then 306 and mp 10, which is January, and the year moves on to
  // 1970.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = t.month <= 2 ? y + 1 : y;
  return t;
}

std::int64_t FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second) {
  // The inverse of ToCivil's date steps: January and February belong to the March-based year
  // before.
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // A day past the end of its month simply carries over: January 32 gives the same count as
  // February 1.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string FormatRfc3339(std::int64_t unix_seconds, std::int32_t nanos,
                          std::int32_t offset_seconds, bool fraction) {
  // The fields show local time at the offset; the suffix written at the end lets a reader get back
  // to UTC.
  CivilTime t = ToCivil(unix_seconds + offset_seconds);
  std::string out;
  out.reserve(35);
  AppendPadded(out, t.year, 4);
  out.push_back('-');
  AppendPadded(out, t.month, 2);
  out.push_back('-');
  AppendPadded(out, t.day, 2);
  out.push_back('T');
  AppendPadded(out, t.hour, 2);
  out.push_back(':');
  AppendPadded(out, t.minute, 2);
  out.push_back(':');
  AppendPadded(out, t.second, 2);
  if (fraction && nanos != 0) {
    // Adding 10^9 and dropping the leading 1 keeps the zeros in front: 5000000 becomes "005000000"
    // and then ".005". This needs `nanos` within 0 to 999999999.
    std::string digits = std::to_string(1'000'000'000 + nanos).substr(1);
    while (!digits.empty() && digits.back() == '0')
      digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Works on the magnitude once the sign is out: -5400 seconds are -90 minutes, written as
    // -01:30.
    int minutes = offset_seconds / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    AppendPadded(out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out.push_back(' ');
    first = false;
    out += key;
    out.push_back(':');
    out += value;
  }
  out.push_back(']');
  return out;
}

std::string RedactPassword(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // User information can only stand before the first '/', '?' or '#', so an '@' in a path or query
  // is not mistaken for its end.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' is taken, so a password that itself holds an '@' is masked whole.
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  // The first colon ends the user name: "u:p:q@h" becomes "u:xxxxx@h". A colon after the '@'
  // belongs to the port, and the text is returned unchanged.
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace bridge::util
