/*
 * Reads a JSON text through one cursor, pos_, which the token methods move forward. String, Number
 * and Literal need it on the first byte of their token and on success leave it just past the last,
 * while Expect and SkipValue step over blanks first. None of them looks at what follows the token,
 * so the caller checks that. Error texts are built from the byte under the cursor, which is why
 * the code stops or steps back before it calls Invalid.
 */
#include "messages/json_reader.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/text/text.hpp"

namespace bridge::messages {
namespace {

using util::Error;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Both quote marks are spelled out by hand: a single quote gets a backslash, a double quote does
// not. The unsigned cast keeps bytes from 0x80 up positive, so they reach QuoteRune as their byte
// value, not as a decoded character.
std::string CharText(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b >= 0x7f) return util::QuoteRune(b);
  return fmt::format("'{}'", c);
}

}  // namespace

void JsonReader::SkipWs() {
  while (pos_ < s_.size() &&
         (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
    ++pos_;
  }
}

// End of input wins over `context`, so callers can test for the end and for a wrong byte in one
// condition and return this for both.
Error JsonReader::Invalid(std::string_view context) const {
  if (AtEnd()) return Error::Text("unexpected end of JSON input");
  return Error::Text(fmt::format("invalid character {} {}", CharText(s_[pos_]), context));
}

Error JsonReader::Expect(char c, std::string_view context) {
  SkipWs();
  if (AtEnd() || s_[pos_] != c) return Invalid(context);
  ++pos_;
  return {};
}

// `out` is cleared only once the opening quote is seen, so it keeps its old value when the token
// is not a string. After a later error it holds the part decoded so far.
Error JsonReader::String(std::string& out) {
  if (AtEnd() || s_[pos_] != '"') return Invalid("looking for beginning of value");
  ++pos_;
  out.clear();
  while (true) {
    if (AtEnd()) return Error::Text("unexpected end of JSON input");
    auto b = static_cast<unsigned char>(s_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return Invalid("in string literal");
    if (b == '\\') {
      ++pos_;
      if (AtEnd()) return Error::Text("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<char32_t> r = Hex4();
          if (!r) return Invalid("in \\u hexadecimal character escape");
          char32_t rune = *r;
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate counts only when a low one follows at once.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              std::size_t save = pos_;
              pos_ += 2;
              std::optional<char32_t> low = Hex4();
              if (low && *low >= 0xDC00 && *low < 0xE000) {
                rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                pos_ = save;
                rune = 0xFFFD;
              }
            } else {
              rune = 0xFFFD;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = 0xFFFD;
          }
          util::AppendRune(out, rune);
          break;
        }
        default:
          --pos_;
          return Invalid("in string escape code");
      }
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos_;
      continue;
    }
    util::DecodedRune d = util::DecodeRune(s_.substr(pos_));
    // The size tells a bad byte from a real U+FFFD in the input, which is three bytes long and is
    // copied as it stands. A bad byte moves the cursor by one, so decoding resumes at the very
    // next byte.
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s_.substr(pos_, d.size));
    }
    pos_ += d.size;
  }
}

Error JsonReader::Number() {
  if (!AtEnd() && s_[pos_] == '-') ++pos_;
  if (AtEnd()) return Error::Text("unexpected end of JSON input");
  // A leading zero ends the integer part. For "012" the method succeeds after the "0", and the
  // caller then trips over the "1"; within SkipValue, "[01]" fails as "after array element".
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (!AtEnd() && IsDigit(s_[pos_]))
      ++pos_;
  } else {
    return Invalid("in numeric literal");
  }
  if (!AtEnd() && s_[pos_] == '.') {
    ++pos_;
    if (AtEnd()) return Error::Text("unexpected end of JSON input");
    if (!IsDigit(s_[pos_])) return Invalid("after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(s_[pos_]))
      ++pos_;
  }
  if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (AtEnd()) return Error::Text("unexpected end of JSON input");
    if (!IsDigit(s_[pos_])) return Invalid("in exponent of numeric literal");
    while (!AtEnd() && IsDigit(s_[pos_]))
      ++pos_;
  }
  return {};
}

// Compares byte by byte so that the cursor rests on the first wrong one: "trux" is reported at the
// "x", expecting "e".
Error JsonReader::Literal(std::string_view word) {
  for (char c : word) {
    if (AtEnd()) return Error::Text("unexpected end of JSON input");
    if (s_[pos_] != c)
      return Invalid(fmt::format("in literal {} (expecting {})", word, CharText(c)));
    ++pos_;
  }
  return {};
}

// The outer loop reads the start of a value, the inner one what comes after it. For [1,{"a":2}]
// the "[" is pushed, 1 is read, the comma leads back to the outer loop, "{" is pushed with its key
// and colon consumed, 2 is read, and "}" and "]" pop the stack until it is empty.
Error JsonReader::SkipValue() {
  std::vector<char> stack;  // '{' or '['
  while (true) {
    SkipWs();
    if (AtEnd()) return Error::Text("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      SkipWs();
      // An empty container is a finished value and is never pushed. A closing bracket is accepted
      // only here and after a value, so "[1,]" fails when the outer loop looks for a value after
      // the comma.
      if (!AtEnd() && s_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
      } else {
        stack.push_back(c);
        if (c == '{') {
          std::string key;
          if (AtEnd() || s_[pos_] != '"')
            return Invalid("looking for beginning of object key string");
          if (Error e = String(key)) return e;
          if (Error e = Expect(':', "after object key")) return e;
        }
        continue;
      }
    } else if (c == '"') {
      std::string ignored;
      if (Error e = String(ignored)) return e;
    } else if (c == '-' || IsDigit(c)) {
      if (Error e = Number()) return e;
    } else if (c == 't') {
      if (Error e = Literal("true")) return e;
    } else if (c == 'f') {
      if (Error e = Literal("false")) return e;
    } else if (c == 'n') {
      if (Error e = Literal("null")) return e;
    } else {
      return Invalid("looking for beginning of value");
    }
    // A value ended: close containers or move to the next element.
    while (true) {
      // With no container open the outermost value is complete. Text behind it stays unread.
      if (stack.empty()) return {};
      SkipWs();
      if (AtEnd()) return Error::Text("unexpected end of JSON input");
      char top = stack.back();
      char d = s_[pos_];
      if (d == ',') {
        ++pos_;
        if (top == '{') {
          SkipWs();
          std::string key;
          if (AtEnd() || s_[pos_] != '"')
            return Invalid("looking for beginning of object key string");
          if (Error e = String(key)) return e;
          if (Error e = Expect(':', "after object key")) return e;
        }
        break;
      }
      if (d == (top == '{' ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        // The closed container is itself a value that just ended, so the same checks run again for
        // the one around it.
        continue;
      }
      return Invalid(top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// Moves the cursor only when all four digits are good; String relies on that when it reports an
// error. Takes either case: "00e9" and "00E9" both give 0xE9.
std::optional<char32_t> JsonReader::Hex4() {
  if (pos_ + 4 > s_.size()) return std::nullopt;
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s_[pos_ + i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    r = r << 4 | static_cast<char32_t>(v);
  }
  pos_ += 4;
  return r;
}

// Judges by the first byte alone and checks nothing. The "n" of null would come out as "number",
// so null has to be dealt with before asking.
std::string_view JsonKindOf(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

}  // namespace bridge::messages
