// The typed form. Each payload packed without a table of ids is the first of a new connection;
// a table carries the ids from one payload to the next.
#include "messages/typed_codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/text/text.hpp"

namespace bridge::messages {
namespace {

// Each byte becomes exactly two uppercase digits, because the loop reads it as unsigned char.
// Tests compare the result with literals such as "03FF8000", so a change of case or the addition
// of spaces would break them.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += fmt::format("{:02X}", c);
  return out;
}

// Spaces are dropped before the digits are paired, so fragments join freely: "01" + "25 FF" gives
// the bytes 01 25 FF. An odd last digit is ignored, and std::stoi throws on a pair that does not
// start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// 2026-01-02 03:04:05.123456789 from a local clock in a zone at offset 0.
util::Time Sample(std::int32_t offset = 0, util::Time::Zone zone = util::Time::Zone::Local) {
  util::Time t;
  t.unix_sec = 1767323045;
  t.nsec = 123456789;
  t.zone = zone;
  t.offset = offset;
  t.mono = 42;  // never transmitted
  return t;
}

// Fifteen bytes that must match Sample(): version 1, eight bytes of seconds counted from year 1
// (1767323045 + 62135596800 = 0x0EE0E92CA5), four of nanoseconds (0x075BCD15 = 123456789), and two
// for the zone offset in minutes.
const std::string kTime = "01 00 00 00 0E E0 E9 2C A5 07 5B CD 15 00 00";
// Definitions of types 65 and 66. A number below 128 is one byte; FF announces a single larger
// byte. A type id n is written as 2n where it is referred to and as 2n-1 where it is defined, so
// 65 appears as FF 82 and FF 81. The leading 10 is the length, 16 bytes.
const std::string kTimeAndUuidDefs =
    "10 FF 81 05 01 01 04 54 69 6D 65 01 FF 82 00 00 00"
    "10 FF 83 06 01 01 04 55 55 49 44 01 FF 84 00 00 00";

TEST(TypedForm, WorkedExamplePing) {
  EncodedPayload p = packMessage(Ping{Sample(), {}});
  ASSERT_FALSE(p.error);
  // The first byte is 00 for a Ping and 01 for a Pong. Length-prefixed messages follow: the
  // definitions, then the value. Uuid is in the definition but not in the value, because it is all
  // zero here.
  std::string expected = Unhex(
      "00"
      "25 7F 03 01 01 04 50 69 6E 67 01 FF 80 00"
      "01 02 01 04 53 65 6E 74 01 FF 82 00 01 04 55 75 69 64 01 FF 84 00 00 00" +
      kTimeAndUuidDefs + "14 FF 80 01 0F" + kTime + "00");
  EXPECT_EQ(Hex(p.bytes), Hex(expected));
  // 1 kind byte, 38 for the Ping definition, 34 for Time and UUID, and 21 for the value.
  EXPECT_EQ(p.bytes.size(), 94u);
  // Same again: definitions repeated, ids unchanged.
  EXPECT_EQ(packMessage(Ping{Sample(), {}}).bytes, p.bytes);
}

TEST(TypedForm, PongAfterAPingGetsId67) {
  const std::string pong_def =
      "3F FF 85 03 01 01 04 50 6F 6E 67 01 FF 86 00 01 04"
      "01 04 53 65 6E 74 01 FF 82 00"
      "01 08 52 65 63 65 69 76 65 64 01 FF 82 00"
      "01 06 53 74 61 74 75 73 01 02 00"
      "01 04 55 75 69 64 01 FF 84 00 00 00";
  util::Uuid id{};
  id[15] = 7;
  const std::string uuid_bytes = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07";
  struct Case {
    Status status;
    util::Uuid uuid;
    std::string value;
  };
  // Each field starts with its distance from the last field written, and 00 ends the value. Active
  // is the zero status and is left out, so in the last case Uuid follows Received with a step of
  // 02 rather than 01. The length byte shrinks to match, from 39 to 37 hex.
  const Case cases[] = {
      {Status::Active, {}, "25 FF 86 01 0F" + kTime + "01 0F" + kTime + "00"},
      {Status::ShuttingDown, {}, "27 FF 86 01 0F" + kTime + "01 0F" + kTime + "01 01 00"},
      {Status::ShuttingDown, id,
       "39 FF 86 01 0F" + kTime + "01 0F" + kTime + "01 01 01 10" + uuid_bytes + "00"},
      {Status::Active, id,
       "37 FF 86 01 0F" + kTime + "01 0F" + kTime + "02 10" + uuid_bytes + "00"},
  };
  TypeIds ids;
  // The Ping must be packed first: it takes 64 for itself and 65 and 66 for Time and UUID, which
  // leaves 67 for Pong.
  ASSERT_FALSE(packMessage(Ping{Sample(), {}}, ids).error);
  for (const auto& c : cases) {
    EncodedPayload p = packMessage(Pong{Sample(), Sample(), c.status, c.uuid}, ids);
    ASSERT_FALSE(p.error);
    EXPECT_EQ(Hex(p.bytes), Hex(Unhex("01" + pong_def + kTimeAndUuidDefs + c.value)));
    // Decoding needs no table of ids, since every payload repeats its definitions. The table only
    // keeps the numbers stable between payloads.
    Unpacked back = unpackMessage(p.bytes);
    ASSERT_FALSE(back.error) << back.error.message();
    const auto& pong = std::get<Pong>(*back.record);
    EXPECT_EQ(pong.Status, c.status);
    EXPECT_EQ(pong.Uuid, c.uuid);
    EXPECT_EQ(pong.Sent.unix_sec, 1767323045);
    EXPECT_EQ(pong.Received.nsec, 123456789);
  }
}

TEST(TypedForm, IdsFollowTheOrderOfFirstUse) {
  // A Pong sent first takes 64, its Time and UUID 65 and 66; a Ping after it takes 67.
  util::Uuid id{};
  id[0] = 0x12;
  id[15] = 0x34;
  const Message pong = Pong{Sample(-3600, util::Time::Zone::Fixed),
                            Sample(-3600, util::Time::Zone::Fixed), Status::ShuttingDown, id};
  const Message ping = Ping{Sample(-3600, util::Time::Zone::Fixed), id};
  // The same instant as kTime with an offset of -3600 seconds: -60 minutes is FFC4 in 16-bit two's
  // complement.
  const std::string time = "01 00 00 00 0E E0 E9 2C A5 07 5B CD 15 FF C4";
  const std::string uuid = "10 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 34";
  const std::string pong_first =
      "01 3E 7F 03 01 01 04 50 6F 6E 67 01 FF 80 00 01 04"
      "01 04 53 65 6E 74 01 FF 82 00"
      "01 08 52 65 63 65 69 76 65 64 01 FF 82 00"
      "01 06 53 74 61 74 75 73 01 02 00"
      "01 04 55 75 69 64 01 FF 84 00 00 00" +
      kTimeAndUuidDefs + "39 FF 80 01 0F" + time + "01 0F" + time + "01 01 01" + uuid + "00";
  const std::string ping_second =
      "00 26 FF 85 03 01 01 04 50 69 6E 67 01 FF 86 00"
      "01 02 01 04 53 65 6E 74 01 FF 82 00 01 04 55 75 69 64 01 FF 84 00 00 00" +
      kTimeAndUuidDefs + "26 FF 86 01 0F" + time + "01" + uuid + "00";
  TypeIds ids;
  EXPECT_EQ(Hex(packMessage(pong, ids).bytes), Hex(Unhex(pong_first)));
  EXPECT_EQ(Hex(packMessage(ping, ids).bytes), Hex(Unhex(ping_second)));
  // Packing a Pong again reuses id 64 even though a Ping came in between. The call without a table
  // gives the same bytes because Pong is then the first type used.
  EXPECT_EQ(Hex(packMessage(pong, ids).bytes), Hex(Unhex(pong_first)));
  EXPECT_EQ(Hex(packMessage(pong).bytes), Hex(Unhex(pong_first)));
}

TEST(TypedForm, OnlyPingAndPongAreEncoded) {
  EncodedPayload p = packMessage(Auth{"v", "secret-token", "linux", "amd64", "n", 7});
  // The error text prints the message's fields but must not reveal the token, which is replaced by
  // <redacted>.
  EXPECT_EQ(p.error.message(), "type of {v <redacted> linux amd64 n 7} not valid");
  EXPECT_TRUE(p.bytes.empty());
}

TEST(TypedForm, ZonesRoundTrip) {
  struct Case {
    util::Time time;
    std::string offset_bytes;  // bytes 13..14 (and 15 for version 2)
    int version;
  };
  // UTC is marked by FFFF, that is -1. Other offsets are whole minutes: -19800 seconds is -330, or
  // FEB6. Seconds left over need version 2, which adds one byte: 3630 is 60 minutes (003C) and 30
  // seconds (1E).
  const Case cases[] = {
      {Sample(0, util::Time::Zone::Utc), "FFFF", 1},
      {Sample(3600, util::Time::Zone::Fixed), "003C", 1},
      {Sample(-3600 * 5 - 1800, util::Time::Zone::Fixed), "FEB6", 1},
      {Sample(3600 + 30, util::Time::Zone::Fixed), "003C1E", 2},
  };
  for (const auto& c : cases) {
    EncodedPayload p = packMessage(Ping{c.time, {}});
    ASSERT_FALSE(p.error);
    // Counted from the end: the time is the last field, 15 bytes in version 1 or 16 in version 2,
    // followed by the 00 that ends the value.
    std::size_t at = p.bytes.size() - (c.version == 2 ? 17 : 16);
    EXPECT_EQ(static_cast<int>(p.bytes[at]), c.version);
    EXPECT_EQ(Hex(p.bytes.substr(at + 13, c.offset_bytes.size() / 2)), c.offset_bytes);
    Unpacked back = unpackMessage(p.bytes);
    ASSERT_FALSE(back.error) << back.error.message();
    const util::Time& t = std::get<Ping>(*back.record).Sent;
    EXPECT_EQ(t.unix_sec, c.time.unix_sec);
    EXPECT_EQ(t.offset, c.time.zone == util::Time::Zone::Utc ? 0 : c.time.offset);
    EXPECT_EQ(t.zone == util::Time::Zone::Utc, c.time.zone == util::Time::Zone::Utc);
    EXPECT_FALSE(t.mono.has_value());
    EXPECT_EQ(packMessage(Ping{t, {}}).bytes, p.bytes);
  }
  // Both offsets are refused: -60 seconds is -1 minute, which would read back as the UTC marker,
  // and 32768 minutes is one more than a signed 16-bit number holds.
  for (std::int32_t bad : {-60, 32768 * 60}) {
    EncodedPayload p = packMessage(Ping{Sample(bad, util::Time::Zone::Fixed), {}});
    EXPECT_NE(p.error.message().find("unexpected zone offset"), std::string::npos);
  }
}

TEST(TypedForm, ZeroFieldsAreLeftOut) {
  EncodedPayload p = packMessage(Ping{});
  ASSERT_FALSE(p.error);
  // Only the type id and the end mark remain: length 3, FF 80 for type 64, then 00. On decoding,
  // the missing time stays at its zero value.
  EXPECT_EQ(Hex(p.bytes.substr(p.bytes.size() - 4)), "03FF8000");
  Unpacked back = unpackMessage(p.bytes);
  ASSERT_FALSE(back.error);
  EXPECT_TRUE(std::get<Ping>(*back.record).Sent.IsZero());
}

TEST(TypedForm, ForeignDefinitionsDecodeByName) {
  // A Pong as another process would send it: ids 70.., fields in another order, plus an extra
  // slice-of-struct field, a map field and a string field that our record lacks.
  std::string defs =
      // type 70: struct "Pong" {Extra []T71; Uuid UUID(73); Status bool; M map[string]int; Sent
      // Time(72); Note string}
      "FF 8B 03 01 01 04 50 6F 6E 67 01 FF 8C 00 01 06"
      "01 05 45 78 74 72 61 01 FF 8E 00"
      "01 04 55 75 69 64 01 FF 92 00"
      "01 06 53 74 61 74 75 73 01 02 00"
      "01 01 4D 01 FF 96 00"
      "01 04 53 65 6E 74 01 FF 90 00"
      "01 04 4E 6F 74 65 01 0C 00"
      "00 00";
  std::string slice = "FF 8D 02 01 01 02 5B 5D 01 FF 8E 00 01 FF 94 00 00";  // type 71 = []T74
  std::string time_def = "FF 8F 05 01 01 04 54 69 6D 65 01 FF 90 00 00 00";  // 72
  std::string uuid_def = "FF 91 06 01 01 04 55 55 49 44 01 FF 92 00 00 00";  // 73
  std::string elem =
      "FF 93 03 01 01 01 54 01 FF 94 00 01 01 01 01 41 01 04 00 00 00";        // 74 {A int}
  std::string map_def = "FF 95 04 01 01 01 4D 01 FF 96 00 01 0C 01 04 00 00";  // 75 map[string]int
  // The 02 before Status steps over Uuid, which is absent. Signed integers are doubled, so 06 is 3
  // and 08 is 4. The decoder has to walk through Extra and M correctly to find Sent behind them.
  std::string value =
      "FF 8C"
      "01 02 01 06 00 01 08 00"  // Extra: two elements {A:3} {A:4}
      "02 01"                    // Status true (field 2)
      "01 01 01 6B 02"           // M: {"k": 1}
      "01 0F" +
      kTime +        // Sent (field 4)
      "01 02 68 69"  // Note "hi"
      "00";
  // Prefixes the length as one plain byte, which is valid only for messages shorter than 128
  // bytes.
  auto message = [](const std::string& hex) {
    std::string bytes = Unhex(hex);
    std::string out;
    out.push_back(static_cast<char>(bytes.size()));
    return out + bytes;
  };
  std::string payload = std::string(1, '\x01') + message(defs) + message(slice) +
                        message(time_def) + message(uuid_def) + message(elem) + message(map_def) +
                        message(value) + "trailing bytes are ignored";
  Unpacked back = unpackMessage(payload);
  ASSERT_FALSE(back.error) << back.error.message();
  const auto& pong = std::get<Pong>(*back.record);
  EXPECT_EQ(pong.Status, Status::ShuttingDown);
  EXPECT_EQ(pong.Sent.nsec, 123456789);
  // The sender's definition has no Received field, so it keeps its zero value and decoding still
  // succeeds.
  EXPECT_TRUE(pong.Received.IsZero());
}

TEST(TypedForm, MalformedPayloadsFailCleanly) {
  EXPECT_EQ(unpackMessage(std::string(1, '\x02')).error.message(), "Received packet of type 2");
  // The kind byte is reported as signed, so FF appears as -1.
  EXPECT_EQ(unpackMessage(std::string(1, '\xFF')).error.message(), "Received packet of type -1");
  EXPECT_TRUE(unpackMessage(std::string(1, '\x00')).error);
  EXPECT_TRUE(unpackMessage("").error);
  // Every cut of a valid payload fails without reading past its end.
  std::string good = packMessage(Pong{Sample(), Sample(), Status::ShuttingDown, {1, 2}}).bytes;
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_TRUE(unpackMessage(good.substr(0, n)).error) << n;
  }
  // Wrong kinds and shapes.
  std::string ping = packMessage(Ping{Sample(), {}}).bytes;
  std::string as_pong = ping;
  as_pong[0] = 1;  // a Ping's fields are a subset of Pong's, so this decodes
  EXPECT_FALSE(unpackMessage(as_pong).error);
  std::string bad_time = ping;
  // The time's 15 bytes and the closing 00 end the payload, so its version byte is 16 from the
  // end.
  bad_time[bad_time.size() - 16] = 3;  // time version 3
  EXPECT_NE(unpackMessage(bad_time).error.message().find("unsupported version"), std::string::npos);
  // F8 announces an eight-byte number, here a length of 2^64-1 with nothing behind it. The zero
  // byte is built by count because a C string literal starting with it would convert to an empty
  // string.
  std::string huge_count = std::string(1, '\0') + "\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
  EXPECT_TRUE(unpackMessage(huge_count).error);
}

}  // namespace
}  // namespace bridge::messages
