// Time instants as the wire formats and logs need them: wall clock with a zone (UTC, the local
// zone, or a fixed offset), nanoseconds, and a monotonic reading where the local clock made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error/error.hpp"

namespace bridge::util {

struct Time {
  enum class Zone : std::uint8_t { Utc, Local, Fixed };
  // Unix seconds of 0001-01-01T00:00:00Z, the zero instant.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t unix_sec = kZeroUnix;
  std::int32_t nsec = 0;
  Zone zone = Zone::Utc;
  std::int32_t offset = 0;           // seconds east of UTC; 0 for Utc
  std::optional<std::int64_t> mono;  // nanoseconds since process start

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec && a.zone == b.zone && a.offset == b.offset;
  }
};

// Now in the local zone, with a monotonic reading.
Time Now();
// The local zone's offset east of UTC at a Unix second.
std::int32_t LocalOffsetAt(std::int64_t unix_sec);
// An instant in the zone that a parsed or decoded offset names: UTC for `utc`, otherwise the
// local zone when its offset matches there, else a fixed zone.
Time WithOffset(std::int64_t unix_sec, std::int32_t nsec, bool utc, std::int32_t offset);

// a - b in nanoseconds (monotonic readings when both have them), saturated to int64.
std::int64_t Sub(const Time& a, const Time& b);
// t + d nanoseconds; the monotonic reading moves along.
Time Add(const Time& t, std::int64_t nanoseconds);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string FormatRfc3339Nano(const Time& t);
// Go's default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001".
std::string FormatGoString(const Time& t);

// RFC 3339 text in any zone, fractions of up to nine digits (more are cut).
struct ParsedTime {
  Time time;
  Error error;
};
ParsedTime ParseRfc3339(std::string_view text);

}  // namespace bridge::util
