#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error/error.hpp"

namespace bridge::util {

// 16 bytes; all zero means that no identity was given.
using Uuid = std::array<std::uint8_t, 16>;

bool IsZeroUuid(const Uuid& id);
// 36 characters, lower case, groups of 8-4-4-4-12.
std::string UuidToString(const Uuid& id);

struct ParsedUuid {
  Uuid id{};
  Error error;
};
// The 36-character form, "{...}", "urn:uuid:..." and the bare 32 hexadecimal digits.
ParsedUuid ParseUuid(std::string_view text);

// A version-1 (time-based) UUID.
ParsedUuid NewUuidV1();

}  // namespace bridge::util
