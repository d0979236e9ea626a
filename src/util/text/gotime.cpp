/*
 * Converts between instants, civil date-times and text. An instant is kept as UTC seconds plus
 * nanoseconds; the offset is added when text is made and subtracted when text is parsed, so Add
 * and Sub work without it. Now takes the monotonic reading, which Add carries along and Sub
 * prefers to the wall clock when both operands have one. The parser passes its result through
 * WithOffset, which picks the zone.
 */
#include "util/text/gotime.hpp"

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "util/text/text.hpp"

namespace bridge::util {
namespace {

// Zero point of the monotonic readings, so they can be compared only within one process.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

constexpr std::int64_t kNanos = 1'000'000'000;

// Overflow needs both operands of the same sign, so the sign of b alone tells which limit was
// passed.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// The system's name for the zone is used only if its offset at that second equals the stored one:
// Add keeps the old offset when it crosses a clock change, and the name would then contradict it.
// Otherwise the offset itself is printed, 19800 seconds as +0530.
std::string ZoneAbbreviation(const Time& t) {
  if (t.zone == Time::Zone::Utc) return "UTC";
  if (t.zone == Time::Zone::Local) {
    std::time_t secs = static_cast<std::time_t>(t.unix_sec);
    std::tm local{};
    if (localtime_r(&secs, &local) != nullptr && local.tm_zone != nullptr &&
        local.tm_gmtoff == t.offset) {
      return local.tm_zone;
    }
  }
  int minutes = t.offset / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Checks the length before reading, so a position past the end simply fails. `value` is meaningful
// only when true is returned.
bool Digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// The offset depends on the instant, since daylight saving can change it within a year. Falls back
// to 0 when localtime_r fails.
std::int32_t LocalOffsetAt(std::int64_t unix_sec) {
  std::time_t secs = static_cast<std::time_t>(unix_sec);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

Time Now() {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  Time t;
  t.unix_sec = ns / kNanos;
  t.nsec = static_cast<std::int32_t>(ns % kNanos);
  t.zone = Time::Zone::Local;
  t.offset = LocalOffsetAt(t.unix_sec);
  t.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                kProcessStart)
               .count();
  return t;
}

Time WithOffset(std::int64_t unix_sec, std::int32_t nsec, bool utc, std::int32_t offset) {
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  // A new Time is already UTC with offset 0, so `offset` is ignored here.
  if (utc) return t;
  t.offset = offset;
  t.zone = LocalOffsetAt(unix_sec) == offset ? Time::Zone::Local : Time::Zone::Fixed;
  return t;
}

std::int64_t Sub(const Time& a, const Time& b) {
  if (a.mono && b.mono) return *a.mono - *b.mono;
  // Seconds of any int64 times 1e9 need more than 64 bits before saturation.
  __extension__ typedef __int128 Wide;
  Wide diff = (static_cast<Wide>(a.unix_sec) - b.unix_sec) * kNanos + (a.nsec - b.nsec);
  if (diff > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (diff < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(diff);
}

Time Add(const Time& t, std::int64_t nanoseconds) {
  Time r = t;
  std::int64_t secs = nanoseconds / kNanos;
  std::int64_t rem = nanoseconds % kNanos;
  // The remainder has the sign of the argument, so the sum may leave the range 0 to 999999999 and
  // a second is carried or borrowed: 0.1 s plus -0.3 s gives -200000000, stored as 800000000 with
  // one second less.
  std::int64_t nsec = t.nsec + rem;
  if (nsec >= kNanos) {
    nsec -= kNanos;
    ++secs;
  } else if (nsec < 0) {
    nsec += kNanos;
    --secs;
  }
  r.unix_sec = SaturatingAdd(t.unix_sec, secs);
  r.nsec = static_cast<std::int32_t>(nsec);
  if (r.mono) r.mono = SaturatingAdd(*r.mono, nanoseconds);
  return r;
}

std::string FormatRfc3339Nano(const Time& t) {
  return FormatRfc3339(t.unix_sec, t.nsec, t.zone == Time::Zone::Utc ? 0 : t.offset, true);
}

std::string FormatGoString(const Time& t) {
  std::int32_t offset = t.zone == Time::Zone::Utc ? 0 : t.offset;
  CivilTime c = ToCivil(t.unix_sec + offset);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string digits = fmt::format("{:09}", t.nsec);
    // Ends because nsec is not zero: 120000000 becomes 12.
    while (digits.back() == '0')
      digits.pop_back();
    out += "." + digits;
  }
  int minutes = offset / 60;
  char sign = minutes < 0 ? '-' : '+';
  int abs_minutes = minutes < 0 ? -minutes : minutes;
  out += fmt::format(" {}{:02}{:02} {}", sign, abs_minutes / 60, abs_minutes % 60,
                     ZoneAbbreviation(t));
  if (t.mono) {
    std::int64_t m = *t.mono;
    char msign = m < 0 ? '-' : '+';
    // Negated as unsigned, because the lowest int64 has no positive counterpart.
    std::uint64_t abs = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    out += fmt::format(" m={}{}.{:09}", msign, abs / kNanos, abs % kNanos);
  }
  return out;
}

ParsedTime ParseRfc3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return ParsedTime{
        Time{}, Error::Text(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": {}",
                                        Quote(s), why))};
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-') return fail("cannot parse year");
  if (!Digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-') return fail("cannot parse month");
  if (!Digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T') return fail("cannot parse day");
  if (!Digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':') return fail("cannot parse hour");
  if (!Digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':') {
    return fail("cannot parse minute");
  }
  if (!Digits(s, 17, 2, second)) return fail("cannot parse second");
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    // The first digit is worth 100000000 ns, so .25 adds 200000000 and 50000000. From the tenth
    // digit on the scale is 0, and digits are read but add nothing.
    std::int64_t scale = kNanos / 10;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("cannot parse fraction");
  }
  // The month must be checked before the day, because DaysIn looks the month up in its table.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  bool utc = false;
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return fail("cannot parse zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone");
  }
  if (pos != s.size()) return fail(fmt::format("extra text: {}", Quote(s.substr(pos))));
  // The text holds local time, so an offset east of UTC is taken away: 12:00 at +02:00 is 10:00
  // UTC.
  std::int64_t unix = FromCivil(year, month, day, hour, minute, second) - offset;
  return ParsedTime{WithOffset(unix, nsec, utc, offset), {}};
}

}  // namespace bridge::util
