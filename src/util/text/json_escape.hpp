// The body of a JSON string, for the two writers we have: the control messages, which must be
// byte for byte what the service's JSON library writes, and the log records.
#pragma once

#include <string>
#include <string_view>

namespace bridge::util {

enum class JsonEscaping {
  // Also <, > and & as \u003c, \u003e, \u0026, and U+2028, U+2029 as \u2028, \u2029, so the
  // text is safe inside HTML and JavaScript; \b and \f as \u0008 and \u000c.
  HtmlSafe,
  // Only what JSON requires: quote, backslash and control characters, \b and \f short.
  Minimal,
};

// Appends `s` as the body of a JSON string (no quotes): ", \ and control characters escaped,
// \n, \r, \t short and others as \u00XX, each byte that is not valid UTF-8 as \ufffd.
void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscaping escaping);

}  // namespace bridge::util
