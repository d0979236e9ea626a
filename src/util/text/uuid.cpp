/*
 * Reads, writes and makes UUIDs held as 16 raw bytes. ParseUuid reduces the accepted spellings to
 * plain hex pairs and turns each into a byte through HexValue, while UuidToString goes the other
 * way. Failures come back as an Error beside an all-zero id, so callers look at the error before
 * they use the id.
 */
#include "util/text/uuid.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/text/text.hpp"

namespace bridge::util {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsZeroUuid(const Uuid& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string UuidToString(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes, the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

ParsedUuid ParseUuid(std::string_view s) {
  auto fail = [](std::string text) { return ParsedUuid{Uuid{}, Error::Text(std::move(text))}; };
  Uuid id{};
  // The length alone selects the form; only this one has no dashes.
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail("invalid UUID format");
      id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {id, {}};
  }
  if (s.size() == 45) {
    // The prefix matches in either case, but the error quotes it as it was given.
    if (AsciiLower(s.substr(0, 9)) != "urn:uuid:") {
      return fail(fmt::format("invalid urn prefix: {}", Quote(s.substr(0, 9))));
    }
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return fail("invalid UUID format");
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return fail(fmt::format("invalid UUID length: {}", s.size()));
  }
  // Both longer forms have been cut to 36 characters by now, so these indexes are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return fail("invalid UUID format");
  }
  // Where each byte's first digit stands, stepping over the dashes at 8, 13, 18 and 23.
  static constexpr std::size_t kPositions[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kPositions[i]]), lo = HexValue(s[kPositions[i] + 1]);
    if (hi < 0 || lo < 0) return fail("invalid UUID format");
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {id, {}};
}

ParsedUuid NewUuidV1() {
  uuid_t raw;
  // uuid_generate_time_safe reports whether the generator could guarantee uniqueness; the
  // UUID it gives is a valid version-1 UUID either way.
  (void)uuid_generate_time_safe(raw);
  Uuid id;
  std::copy(raw, raw + 16, id.begin());
  // The high four bits of byte 6 hold the version.
  if ((id[6] >> 4) != 1) return {Uuid{}, Error::Text("could not make a version-1 UUID")};
  return {id, {}};
}

}  // namespace bridge::util
