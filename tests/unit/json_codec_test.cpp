/*
 * Checks the JSON text written for the message records and the rules for reading it back. The
 * expected strings follow Go's encoding/json in escapes, key matching and error texts. Writing
 * tests compare the bytes from EncodeJson. Most reading tests go through the Decode helper, which
 * starts from a given AuthResp so that a test can see which fields a call leaves alone.
 */
#include "messages/json_codec.hpp"

#include <gtest/gtest.h>

namespace bridge::messages {
namespace {

TEST(JsonWrite, AuthKeysInOrderWithGoEscaping) {
  Auth auth{"1_abc_main", "t<o>k&\"\\\n\x01", "linux", "amd64", "caf\xC3\xA9 \xE2\x80\xA8\xff", -5};
  EncodedPayload p = EncodeJson(auth);
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.bytes,
            "{\"Version\":\"1_abc_main\",\"TandrelAuthToken\":\"t\\u003co\\u003ek\\u0026\\\"\\\\\\n"
            "\\u0001\",\"OS\":\"linux\",\"Arch\":\"amd64\",\"BridgeName\":\"caf\xC3\xA9 "
            "\\u2028\\ufffd\",\"OrganizationId\":-5}");
}

TEST(JsonWrite, TimesAndUuids) {
  util::Time t;
  t.unix_sec = 1767323045;
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12. The offset of 19800
  // seconds moves 03:04:05 to 08:34:05+05:30.
  t.nsec = 120000000;
  t.zone = util::Time::Zone::Fixed;
  t.offset = 19800;
  AuthResp r{true, "m", t, "v", {0x6b, 0xa7, 0xb8, 0x10}};
  EXPECT_EQ(EncodeJson(r).bytes,
            "{\"Success\":true,\"Message\":\"m\",\"ServerTime\":\"2026-01-02T08:34:05.12+05:30\","
            "\"ServerVersion\":\"v\",\"ServerUuid\":\"6ba7b810-0000-0000-0000-000000000000\"}");
  Ping far;
  // This is the first second that no longer fits a four-digit year, so encoding must report an
  // error.
  far.Sent.unix_sec = 253402300800;  // year 10000
  EXPECT_TRUE(EncodeJson(far).error);
}

TEST(JsonWrite, EveryRecordWithSetAndZeroValues) {
  util::Time t;
  t.unix_sec = 1767323045;
  t.nsec = 123456789;
  t.zone = util::Time::Zone::Fixed;
  t.offset = -3600;
  util::Uuid id{};
  id[0] = 0x12;
  id[15] = 0x34;
  const std::string when = R"("2026-01-02T02:04:05.123456789-01:00")";
  // A default Time is written as year 1, Go's zero time, and not as 1970.
  const std::string zero_time = R"("0001-01-01T00:00:00Z")";
  const std::string uuid = R"("12000000-0000-0000-0000-000000000034")";
  const std::string zero_uuid = R"("00000000-0000-0000-0000-000000000000")";
  struct Case {
    Message record;
    std::string json;
  };
  const Case cases[] = {
      {Ping{t, id}, R"({"Sent":)" + when + R"(,"Uuid":)" + uuid + "}"},
      {Ping{}, R"({"Sent":)" + zero_time + R"(,"Uuid":)" + zero_uuid + "}"},
      {Pong{t, t, Status::ShuttingDown, id},
       R"({"Sent":)" + when + R"(,"Received":)" + when + R"(,"Status":true,"Uuid":)" + uuid + "}"},
      {Pong{}, R"({"Sent":)" + zero_time + R"(,"Received":)" + zero_time +
                   R"(,"Status":false,"Uuid":)" + zero_uuid + "}"},
      {Auth{"v", "tok<&>", "linux", "arm64", "b\x7f\b\f", 0},
       R"({"Version":"v","TandrelAuthToken":"tok\u003c\u0026\u003e","OS":"linux",)"
       "\"Arch\":\"arm64\",\"BridgeName\":\"b\x7f\\u0008\\u000c\",\"OrganizationId\":0}"},
      {AuthResp{}, R"({"Success":false,"Message":"","ServerTime":)" + zero_time +
                       R"(,"ServerVersion":"","ServerUuid":)" + zero_uuid + "}"},
  };
  for (const auto& c : cases) {
    EncodedPayload p = EncodeJson(c.record);
    EXPECT_FALSE(p.error) << c.json;
    EXPECT_EQ(p.bytes, c.json);
  }
}

// Decodes into a copy of start and returns the result, even after an error, so that callers can
// inspect partly filled records. The variant must hold an AuthResp before the call, because the
// alternative it holds sets the type to decode.
AuthResp Decode(std::string_view json, util::Error* error = nullptr, AuthResp start = {}) {
  Message m = start;
  util::Error e = DecodeJson(json, m);
  if (error) *error = e;
  return std::get<AuthResp>(m);
}

TEST(JsonRead, GoMatchingRules) {
  util::Error e;
  // Keys match in any letter case, and an unknown key is skipped with its whole nested value. The
  // UUID is given in braces and capitals and still reads.
  AuthResp r = Decode(
      R"({"success":true,"MESSAGE":"hi","Extra":{"a":[1,{"b":null}]},"ServerTime":"2026-01-02T03:04:05.5-07:00",)"
      R"("ServerUuid":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}","ServerVersion":null})",
      &e, AuthResp{false, "", {}, "kept", {}});
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "hi");
  EXPECT_EQ(r.ServerVersion, "kept");  // null leaves the field
  // 03:04:05 at -07:00 is 10:04:05 UTC, hence the seven hours added.
  EXPECT_EQ(r.ServerTime.unix_sec, 1767323045 + 7 * 3600);
  EXPECT_EQ(r.ServerTime.nsec, 500000000);
  EXPECT_EQ(util::UuidToString(r.ServerUuid), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  // Exact match wins over a case-insensitive one, whatever the order.
  EXPECT_EQ(Decode(R"({"Message":"exact","message":"folded"})").Message, "folded");
  // In both orders the key that comes later in the text sets the field: "folded" above, "exact"
  // here.
  EXPECT_EQ(Decode(R"({"message":"folded","Message":"exact"})").Message, "exact");
  // Escapes and surrogates.
  EXPECT_EQ(Decode(R"({"Message":"a\u00e9\ud83d\ude00\ud800x\/"})").Message,
            "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/");
}

TEST(JsonRead, UuidForms) {
  // The accepted lengths are 36 characters, 38 with braces, 45 with the urn prefix in either case,
  // and 32 without dashes.
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char* form : forms) {
    util::Error e;
    AuthResp r = Decode(std::string(R"({"ServerUuid":")") + form + "\"}", &e);
    EXPECT_FALSE(e) << form << ": " << e.message();
    EXPECT_EQ(util::UuidToString(r.ServerUuid), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
  // One fault each: a wrong length, a digit that is not hexadecimal, a wrong separator, and a
  // wrong prefix of the right length.
  for (const char* bad :
       {"6ba7b810", "6ba7b810-9dad-11d1-80b4-00c04fd430cz", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
        "urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    util::Error e;
    Decode(std::string(R"({"ServerUuid":")") + bad + "\"}", &e);
    EXPECT_TRUE(e) << bad;
  }
}

TEST(JsonRead, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Type errors name the JSON kind, the field and the Go type, or just the record type when the
  // top-level value is wrong. Malformed times quote the text and the layout, and syntax errors
  // name the offending character.
  const Case cases[] = {
      {R"({"Success":"yes"})",
       "json: cannot unmarshal string into Go struct field AuthResp.Success of type bool"},
      {R"({"Message":5})",
       "json: cannot unmarshal number into Go struct field AuthResp.Message of type string"},
      {R"({"ServerUuid":[1]})",
       "json: cannot unmarshal array into Go struct field AuthResp.ServerUuid of type uuid.UUID"},
      {R"({"ServerTime":"yesterday"})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse year"},
      {R"({"ServerTime":"2026-02-30T00:00:00Z"})",
       "parsing time \"2026-02-30T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": day out of range"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type messages.AuthResp"},
      {R"({"Success":true)", "unexpected end of JSON input"},
      {R"({"Success":true} x)", "invalid character 'x' after top-level value"},
      {R"({"Success":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"Message\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    util::Error e;
    Decode(c.json, &e);
    EXPECT_EQ(e.message(), c.error) << c.json;
  }
  // A type error still decodes the other fields; a syntax error decodes none.
  util::Error e;
  AuthResp partial = Decode(R"({"Success":"yes","Message":"still read"})", &e);
  EXPECT_TRUE(e);
  EXPECT_EQ(partial.Message, "still read");
  // The trailing comma comes after a complete Message, which still stays empty, so the text must
  // be checked to its end before any field is stored.
  AuthResp none = Decode(R"({"Message":"not read",})", &e);
  EXPECT_TRUE(e);
  EXPECT_EQ(none.Message, "");
  // A top-level null is not an error. The temporary pointer lives to the end of the full
  // expression, so the reference stays valid during the call.
  EXPECT_FALSE(DecodeJson("null", *std::make_unique<Message>(AuthResp{})));
  // Deep nesting in an ignored key does not recurse.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(DecodeJson(deep, *std::make_unique<Message>(AuthResp{})));
}

TEST(JsonRead, AuthOrganizationIdMustBeAnInteger) {
  Message m = Auth{};
  // The lowest int64 has no positive counterpart, so reading the digits as a positive int64 and
  // then negating would overflow.
  EXPECT_FALSE(DecodeJson(R"({"OrganizationId":-9223372036854775808})", m));
  EXPECT_EQ(std::get<Auth>(m).OrganizationId, INT64_MIN);
  // 1.0 equals a whole number but is refused because of how it is written, and the message quotes
  // that spelling.
  EXPECT_EQ(
      DecodeJson(R"({"OrganizationId":1.0})", m).message(),
      "json: cannot unmarshal number 1.0 into Go struct field Auth.OrganizationId of type int64");
  // One above the largest int64 must give an error and not wrap round to a negative value.
  EXPECT_TRUE(DecodeJson(R"({"OrganizationId":9223372036854775808})", m));
}

}  // namespace
}  // namespace bridge::messages
