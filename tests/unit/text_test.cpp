#include "util/text/text.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "util/text/csv.hpp"
#include "util/text/parse.hpp"

namespace bridge::util {
namespace {

TEST(FormatDuration, GoForms) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\xC2\xB5s"},
      {12'500'000, "12.5ms"},
      {-350'000'000, "-350ms"},
      {1'250'000'000, "1.25s"},
      {3'000'000'000, "3s"},
      {60'000'000'000, "1m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {3'600'000'000'001, "1h0m0.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.ns), c.text) << c.ns;
}

TEST(ParseDuration, GoForms) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"250ms", 250'000'000},
      {"2us", 2'000},
      {"2\xC2\xB5s", 2'000},
      {"-2s", -2'000'000'000},
      {"+3ns", 3},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"1x", std::nullopt},
      {".s", std::nullopt},
      {"1..5s", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& [text, ns] : cases)
    EXPECT_EQ(ParseDuration(text), ns) << text;
}

TEST(RedactPassword, OnlyThePasswordGoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://user:secret@host:1080", "socks5://user:xxxxx@host:1080"},
      {"http://user:s:e:c@host/path@x", "http://user:xxxxx@host/path@x"},
      {"socks5://user@host:1080", "socks5://user@host:1080"},  // no password
      {"http://host:3128", "http://host:3128"},
      {"socks5://u:p@host:bad port", "socks5://u:xxxxx@host:bad port"},  // does not parse
      {"u:p@host", "u:xxxxx@host"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(RedactPassword(in), out) << in;
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  EXPECT_EQ(QuoteRune(U'x'), "'x'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), "'\"'");
}

TEST(Rfc3339, WithAndWithoutFraction) {
  // 2026-01-02T03:04:05Z
  const std::int64_t t = 1767323045;
  EXPECT_EQ(FormatRfc3339(t, 0, 0, false), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRfc3339(t, 123456789, 0, false), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRfc3339(t, 123456789, 0, true), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(FormatRfc3339(t, 120000000, 0, true), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRfc3339(t, 0, 5 * 3600 + 1800, true), "2026-01-02T08:34:05+05:30");
  EXPECT_EQ(FormatRfc3339(t, 0, -7 * 3600, false), "2026-01-01T20:04:05-07:00");
  // Year 1, the zero time of the wire formats.
  EXPECT_EQ(FormatRfc3339(-62135596800, 0, 0, false), "0001-01-01T00:00:00Z");
}

TEST(Civil, RoundTripsAndLeapDays) {
  for (std::int64_t s : {std::int64_t{-62135596800}, std::int64_t{0}, std::int64_t{951782400},
                         std::int64_t{1767323045}, std::int64_t{253402300799}}) {
    CivilTime c = ToCivil(s);
    EXPECT_EQ(FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), s);
  }
  EXPECT_EQ(ToCivil(951782400).month, 2);  // 2000-02-29
  EXPECT_EQ(ToCivil(951782400).day, 29);
}

TEST(ListAndMap, GoValueText) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatMap({}), "map[]");
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

TEST(Utf8, InvalidBytesBecomeReplacementOneByOne) {
  EXPECT_EQ(ToValidUtf8("a\xff"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A UTF-16 surrogate written as UTF-8 is three bad bytes.
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// As Go's strings.TrimSpace: Unicode white space at both ends, nothing inside, and bytes that are
// not UTF-8 are never space.
TEST(TrimSpace, UnicodeWhiteSpaceAtTheEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0\xC2\xA0", ""},  // no-break spaces only
      {"\xE3\x80\x80"
       "name\xE2\x80\xAF",
       "name"},  // ideographic, narrow no-break
      {"\xC2\x85"
       "a b\xE2\x80\xA8",
       "a b"},  // next line, line separator
      {" a\xC2\xA0"
       "b ",
       "a\xC2\xA0"
       "b"},                                                       // inner space kept
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width is not space
      {" \xA0 ", "\xA0"},                                          // a lone byte is not a space
      {"\xE2\x80\x8A\xE2\x80\x80", ""},                            // U+200A and U+2000
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(TrimSpace(in), out) << Quote(in);
}

TEST(ParseInt, GoBaseZeroForms) {
  const std::pair<const char*, std::int64_t> values[] = {
      {"-0b101", -5},
      {"0o17", 15},
      {"017", 15},
      {"+1_000", 1000},
      {"0x_1F", 31},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : values) {
    auto parsed = ParseInt(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, value) << text;
  }
  for (const char* bad : {"1__0", "_1", "0x", "08", "1_", "--1", ""}) {
    auto parsed = ParseInt(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(),
              "strconv.ParseInt: parsing " + Quote(bad) + ": invalid syntax");
  }
  EXPECT_EQ(ParseInt("-9223372036854775809").error().message(),
            "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range");
}

TEST(ParseBool, GoForms) {
  const std::pair<const char*, bool> values[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, value] : values) {
    auto parsed = ParseBool(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  EXPECT_EQ(ParseBool("yes").error().message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(ReadCsvRecord, FirstRecordOrGoError) {
  using Fields = std::vector<std::string>;
  const std::pair<const char*, Fields> records[] = {
      {"a=1,b=2", {"a=1", "b=2"}},
      {"\n\r\na,", {"a", ""}},  // blank lines skipped; a trailing comma ends an empty field
      {R"("a=1,x","b=""2""")", {"a=1,x", "b=\"2\""}},
      {"\"a\r\nb\",c\r\nd", {"a\nb", "c"}},  // CRLF is a newline inside quotes and ends the record
  };
  for (const auto& [text, fields] : records) {
    auto read = ReadCsvRecord(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(*read, fields) << text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"", "EOF"},
      {"\n", "EOF"},
      {"\"a", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const auto& [text, message] : errors) {
    auto read = ReadCsvRecord(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace bridge::util
