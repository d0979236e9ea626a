/*
 * Checks the time and UUID helpers against fixed values and against the running clock. Parsing and
 * Go-style printing work from one instant, Unix second 1767323045, which is 2026-01-02 03:04:05
 * UTC, written in several zones. The arithmetic test starts from Now(), so it compares differences
 * and not absolute times.
 */
#include "util/text/gotime.hpp"

#include <gtest/gtest.h>

#include "util/text/uuid.hpp"

namespace bridge::util {
namespace {

TEST(Rfc3339Parse, ZonesAndFractions) {
  struct Case {
    const char* text;
    std::int64_t unix_sec;
    std::int32_t nsec;
    bool utc;
    std::int32_t offset;
  };
  // The local times name the same instant: 08:34:05 less 19800 seconds is 03:04:05. A tenth
  // fraction digit is accepted, but nsec keeps the first nine.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045, 0, true, 0},
      {"2026-01-02T03:04:05.123456789Z", 1767323045, 123456789, true, 0},
      {"2026-01-02T08:34:05.5+05:30", 1767323045, 500000000, false, 19800},
      {"2026-01-01T20:04:05-07:00", 1767323045, 0, false, -25200},
      {"2026-01-02T03:04:05.1234567891Z", 1767323045, 123456789, true, 0},
  };
  for (const auto& c : cases) {
    ParsedTime p = ParseRfc3339(c.text);
    ASSERT_FALSE(p.error) << c.text << p.error.message();
    EXPECT_EQ(p.time.unix_sec, c.unix_sec) << c.text;
    EXPECT_EQ(p.time.nsec, c.nsec) << c.text;
    EXPECT_EQ(p.time.zone == Time::Zone::Utc, c.utc) << c.text;
    if (!c.utc) {
      EXPECT_EQ(p.time.offset, c.offset) << c.text;
    }
  }
  for (const char* bad :
       {"2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05",
        "2026-01-02T24:00:00Z", "2026-01-02T03:04:60Z", "2026-01-02T03:04:05+0530",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk", ""}) {
    EXPECT_TRUE(ParseRfc3339(bad).error) << bad;
  }
}

TEST(GoString, MonotonicAndZones) {
  Time t;
  t.unix_sec = 1767323045;
  t.nsec = 123456789;
  t.mono = 12345678901;
  EXPECT_EQ(FormatGoString(t), "2026-01-02 03:04:05.123456789 +0000 UTC m=+12.345678901");
  // With a fixed zone the offset is printed twice, as number and as name. Seven hours back crosses
  // midnight into January 1, and zero nsec and a missing monotonic reading print nothing.
  t.zone = Time::Zone::Fixed;
  t.offset = -25200;
  t.nsec = 0;
  t.mono.reset();
  EXPECT_EQ(FormatGoString(t), "2026-01-01 20:04:05 -0700 -0700");
}

TEST(TimeMath, SubUsesMonotonicWhenBothHaveIt) {
  Time a = Now();
  Time b = Add(a, 1'500'000);
  EXPECT_EQ(Sub(b, a), 1'500'000);
  b.unix_sec += 100;  // a wall-clock step does not show
  EXPECT_EQ(Sub(b, a), 1'500'000);
  // With one monotonic reading gone, Sub falls back to wall time and now sees the 100-second step.
  b.mono.reset();
  EXPECT_GT(Sub(b, a), 99'000'000'000);
  // Both times still have monotonic readings, so Add must move that reading for negative durations
  // too.
  Time neg = Add(a, -1'999'999'999);
  EXPECT_EQ(Sub(a, neg), 1'999'999'999);
}

TEST(Uuid, TextAndVersionOne) {
  ParsedUuid v1 = NewUuidV1();
  ASSERT_FALSE(v1.error);
  EXPECT_EQ(v1.id[6] >> 4, 1);
  EXPECT_FALSE(IsZeroUuid(v1.id));
  std::string text = UuidToString(v1.id);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(ParseUuid(text).id, v1.id);
  EXPECT_EQ(UuidToString(Uuid{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(ParseUuid("abc").error.message(), "invalid UUID length: 3");
}

}  // namespace
}  // namespace bridge::util
