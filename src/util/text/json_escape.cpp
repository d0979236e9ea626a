/*
 * Builds a JSON string body one character at a time. Bytes from 0x80 up are decoded as UTF-8 runes
 * and the rest go through the switch; the escaping mode changes the result for only a few
 * characters in each branch.
 */
#include "util/text/json_escape.hpp"

#include "util/text/text.hpp"

namespace bridge::util {
namespace {

void AppendU00(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscaping escaping) {
  const bool html_safe = escaping == JsonEscaping::HtmlSafe;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b >= 0x80) {
      DecodedRune d = DecodeRune(s);
      // The size tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
      // copied unchanged.
      if (d.rune == 0xFFFD && d.size == 1) {
        out += "\\ufffd";
      } else if (html_safe && (d.rune == 0x2028 || d.rune == 0x2029)) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(0, d.size));
      }
      s.remove_prefix(d.size);
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
      case '\f':
        if (html_safe) {
          AppendU00(out, b);
        } else {
          out += b == '\b' ? "\\b" : "\\f";
        }
        break;
      case '<':
      case '>':
      case '&':
        if (html_safe) {
          AppendU00(out, b);
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
      default:
        // 0x7f is not below 0x20 and is written as it is.
        if (b < 0x20) {
          AppendU00(out, b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    s.remove_prefix(1);
  }
}

}  // namespace bridge::util
