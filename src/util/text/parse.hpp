// Numbers and truth values read from text as Go's strconv reads them, with its error texts.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/system/result.hpp>

#include "util/error/error.hpp"

namespace bridge::util {

// A 64-bit signed integer as strconv.ParseInt(text, 0, 64) takes it: a sign, the prefixes 0b,
// 0o, 0x or a leading 0 for octal, '_' between digits. Refused with
// `strconv.ParseInt: parsing "<text>": invalid syntax` or `...: value out of range`.
boost::system::result<std::int64_t, Error> ParseInt(std::string_view text);

// 1, t, T, TRUE, true, True and their false forms, as strconv.ParseBool; refused with
// `strconv.ParseBool: parsing "<text>": invalid syntax`.
boost::system::result<bool, Error> ParseBool(std::string_view text);

}  // namespace bridge::util
