// A JSON tokenizer that knows nothing of our records: it checks and reads one token at a time
// and words its errors as the service's JSON library does ("invalid character 'x' after
// top-level value", "unexpected end of JSON input").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error/error.hpp"

namespace bridge::messages {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::size_t pos() const { return pos_; }
  void SkipWs();
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  // The text from `from` up to the current position.
  std::string_view Slice(std::size_t from) const { return s_.substr(from, pos_ - from); }

  // The error for the byte at the current position, `context` saying what was being read.
  util::Error Invalid(std::string_view context) const;
  // Skips blanks, then consumes `c`.
  util::Error Expect(char c, std::string_view context);

  // A string token; the decoded text goes to `out`, bad UTF-8 and lone surrogates as U+FFFD.
  util::Error String(std::string& out);
  // A number token per the JSON grammar, left in place for Slice.
  util::Error Number();
  // Exactly `word` ("true", "false" or "null").
  util::Error Literal(std::string_view word);
  // Any value, checked and skipped without recursion.
  util::Error SkipValue();

 private:
  std::optional<char32_t> Hex4();

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The kind of a value that starts with `first`, as the error texts name it: "string", "object",
// "array", "bool" or "number".
std::string_view JsonKindOf(char first);

}  // namespace bridge::messages
