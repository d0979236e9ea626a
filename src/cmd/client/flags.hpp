// A command-line flag engine that reads words as Go's pflag package reads them: --name=value,
// --name value, clusters of short forms (-t value, -tvalue, -t=value), "--" ending the options,
// the other words kept in order; and that writes the options list in that package's layout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error/error.hpp"

namespace bridge::cmd {

enum class FlagKind { String, Int, Bool, StringArray, StringMap, Duration };

// How a flag stores what it is given: made by the binders below, or by hand for a flag with a
// rule of its own.
struct FlagValue {
  FlagKind kind;
  // The default as the options list shows it, "(default <this>)"; empty leaves the note out.
  std::string default_text;
  // Stores one occurrence's text; a failed error, whose message is the reason, refuses it.
  std::function<util::Error(std::string_view text)> set;
};

// Binders: each writes the default into `field` at once, as Go's flag.StringVar does, and
// stores each later occurrence there. The field must outlive the flag.
FlagValue StringFlag(std::string& field, std::string default_value = {});
FlagValue IntFlag(std::int64_t& field, std::int64_t default_value = 0);
FlagValue BoolFlag(bool& field, bool default_value);
// Each occurrence adds one element to a list that starts empty.
FlagValue StringArrayFlag(std::vector<std::string>& field);
// Each occurrence adds key=value pairs (several as one comma-separated record) to a map that
// starts empty; a pair without '=' refuses the occurrence.
FlagValue StringMapFlag(std::map<std::string, std::string>& field);

struct Flag {
  std::string_view name;
  char shorthand = 0;  // 0: no short form
  FlagValue value;
  std::string usage;
  bool hidden = false;  // left out of the options list
};

// What reading the words gave.
struct FlagScan {
  std::vector<std::string> positional;  // the words that are not options, in order
  // --help or -h, or --version (none of them a flag of the table): reading stopped there.
  bool help = false;
  bool version = false;
  // The first word refused, worded as pflag words it; reading stopped there.
  std::optional<std::string> error;
};

// Reads `args` (without the program name) into the flags' fields.
FlagScan ScanFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args);

// One line per flag that is not hidden: its forms and type word, padded so that every usage
// starts in one column three spaces after the longest, then the usage and the default note.
std::string FlagUsages(const std::vector<Flag>& flags);

}  // namespace bridge::cmd
