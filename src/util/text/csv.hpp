// Comma-separated records with RFC 4180 quoting, as Go's encoding/csv reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "util/error/error.hpp"

namespace bridge::util {

// The first record of `text`, blank lines before it skipped. Refused with "EOF" when there is
// none, or `parse error on line L, column C: <reason>` (bare quote, extraneous or missing quote).
boost::system::result<std::vector<std::string>, Error> ReadCsvRecord(std::string_view text);

}  // namespace bridge::util
