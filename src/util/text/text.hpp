// Text forms that users and peers see, written the way the service's other tools write them:
// durations such as 1m0s, quoted texts, RFC 3339 times, lists and maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::util {

// One code point decoded from UTF-8. An invalid or truncated sequence gives U+FFFD with size 1,
// so every bad byte is replaced on its own.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool IsPrint(char32_t r);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Whether `r` is white space as Unicode defines it (Go's unicode.IsSpace).
bool IsSpace(char32_t r);
// The text without leading and trailing white space, as Go's strings.TrimSpace gives it.
std::string_view TrimSpace(std::string_view s);

// A URL text with the password of its user information written as "xxxxx", as Go's
// url.URL.Redacted writes it; also for texts that do not parse. Others come back unchanged.
std::string RedactPassword(std::string_view url);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// Duration in nanoseconds as 0s, 350ms, 12.5ms, 1.25s, 1m0s, 1h2m3s, -350ms.
std::string FormatDuration(std::int64_t nanoseconds);
// Nanoseconds of a duration written as Go's time.ParseDuration takes it ("30s", "1m30s",
// "1.5h", "250ms", "0"); none when the text is not one or does not fit.
std::optional<std::int64_t> ParseDuration(std::string_view text);

// A text in double quotes with backslash escapes, non-printable runes as \x, \u or \U escapes.
std::string Quote(std::string_view s);
// A single character in single quotes with the same escapes.
std::string QuoteRune(char32_t r);

// RFC 3339 with the zone offset ("Z" for offset 0). With `fraction`, the nanoseconds follow
// the seconds with trailing zeros dropped (none when zero).
std::string FormatRfc3339(std::int64_t unix_seconds, std::int32_t nanos,
                          std::int32_t offset_seconds, bool fraction);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// "map[a:1 b:2]" in key order.
std::string FormatMap(const std::map<std::string, std::string>& items);

// Civil date and time of a count of seconds since 1970-01-01T00:00:00 (no zone applied).
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(std::int64_t seconds);
// Seconds since 1970-01-01 of a civil date and time; no range checks.
std::int64_t FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second);

}  // namespace bridge::util
