/*
 * Turns command-line words into values stored in variables that the caller owns, and prints the
 * same flag table as an options list. A binder ties one variable to a FlagValue: it sets the
 * starting value at once and returns a closure that parses a text and stores it. ScanFlags walks
 * the words once, finds the flag, settles which text is its value and passes that to the closure
 * through Set. Nothing is rolled back: when a word is refused or help is asked for, values stored
 * from earlier words stay. FlagUsages reads the table alone, not the bound variables.
 */
#include "cmd/client/flags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text/csv.hpp"
#include "util/text/parse.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {
namespace {

// The type word after the forms in the options list; none for a flag that takes no value.
std::string_view TypeWord(FlagKind kind) {
  switch (kind) {
    case FlagKind::String:
      return "string";
    case FlagKind::Int:
      return "int";
    case FlagKind::Bool:
      return "";
    case FlagKind::StringArray:
      return "stringArray";
    case FlagKind::StringMap:
      return "stringToString";
    case FlagKind::Duration:
      return "duration";
  }
  return "";
}

// Strips every double quote at either end, paired or not, and leaves inner ones: `""a=b"` becomes
// `a=b`.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return std::string(s);
}

const Flag* FindLong(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& flag : flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const Flag* FindShort(const std::vector<Flag>& flags, char c) {
  for (const Flag& flag : flags) {
    // Zero marks a flag without a short form, so it is ruled out first; otherwise a NUL character
    // in a word would match such a flag.
    if (flag.shorthand != 0 && flag.shorthand == c) return &flag;
  }
  return nullptr;
}

std::string FlagDisplayName(const Flag& flag) {
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return fmt::format("--{}", flag.name);
}

// Stores a value; the message when the flag refuses it.
std::optional<std::string> Set(const Flag& flag, std::string_view value) {
  // The closure writes straight into the bound variable; a util::Error that tests true means the
  // text was refused.
  util::Error error = flag.value.set(value);
  if (!error) return std::nullopt;
  return fmt::format("invalid argument {} for {} flag: {}", util::Quote(value),
                     util::Quote(FlagDisplayName(flag)), error.message());
}

}  // namespace

FlagValue StringFlag(std::string& field, std::string default_value) {
  // The shown default has to be built before the next line moves the string away.
  std::string shown = default_value.empty() ? std::string() : util::Quote(default_value);
  field = std::move(default_value);
  return {FlagKind::String, std::move(shown), [&field](std::string_view text) {
            field = std::string(text);
            return util::Error();
          }};
}

FlagValue IntFlag(std::int64_t& field, std::int64_t default_value) {
  field = default_value;
  // A zero default gives an empty text, so the options list carries no "(default 0)" note.
  return {FlagKind::Int, default_value == 0 ? std::string() : std::to_string(default_value),
          [&field](std::string_view text) {
            auto parsed = util::ParseInt(text);
            if (!parsed) return parsed.error();
            // Reached only after a successful parse, so a refused text leaves the earlier value in
            // place.
            field = *parsed;
            return util::Error();
          }};
}

FlagValue BoolFlag(bool& field, bool default_value) {
  field = default_value;
  return {FlagKind::Bool, default_value ? "true" : "", [&field](std::string_view text) {
            auto parsed = util::ParseBool(text);
            if (!parsed) return parsed.error();
            field = *parsed;
            return util::Error();
          }};
}

FlagValue StringArrayFlag(std::vector<std::string>& field) {
  field.clear();
  return {FlagKind::StringArray, "", [&field](std::string_view text) {
            field.emplace_back(text);
            return util::Error();
          }};
}

FlagValue StringMapFlag(std::map<std::string, std::string>& field) {
  field.clear();
  return {FlagKind::StringMap, "[]", [&field](std::string_view text) {
            auto malformed = [](std::string_view pair) {
              return util::Error::Text(fmt::format("{} must be formatted as key=value", pair));
            };
            std::vector<std::string> pairs;
            // The number of '=' decides how the text is read. With one, the whole text is a single
            // pair, commas included: `a=1,2` stores `1,2` under `a`. With more, it is a CSV
            // record: `a=1,b=2` gives two pairs.
            std::size_t equals = std::count(text.begin(), text.end(), '=');
            if (equals == 0) return malformed(text);
            if (equals == 1) {
              pairs.push_back(TrimQuotes(text));
            } else {
              auto record = util::ReadCsvRecord(text);
              if (!record) return record.error();
              pairs = std::move(*record);
            }
            // Nothing of a refused occurrence is kept.
            std::map<std::string, std::string> parsed;
            for (const std::string& pair : pairs) {
              // Splitting at the first '=' lets a value hold more of them: the pair `a=b=c` stores
              // `b=c` under `a`. When a key comes twice in one record, the later pair wins.
              std::size_t at = pair.find('=');
              if (at == std::string::npos) return malformed(pair);
              parsed[pair.substr(0, at)] = pair.substr(at + 1);
            }
            // Merged only once every pair has passed; a key from an earlier occurrence is
            // overwritten, and the other keys stay.
            for (auto& [key, value] : parsed)
              field[key] = value;
            return util::Error();
          }};
}

FlagScan ScanFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  FlagScan scan;
  std::size_t i = 0;
  auto fail = [&](std::string message) { scan.error = std::move(message); };
  while (i < args.size()) {
    const std::string& word = args[i++];
    // An empty word and a lone "-" count as positional. Reading goes on after a positional word,
    // so options may also follow the command.
    if (word.size() < 2 || word[0] != '-') {
      scan.positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends option reading
        // `i` has already moved past "--", so the words after it are copied as they are and the
        // "--" itself is dropped.
        scan.positional.insert(scan.positional.end(), args.begin() + static_cast<long>(i),
                               args.end());
        break;
      }
      std::string_view rest = std::string_view(word).substr(2);
      // `rest` has at least one character here, since a bare "--" was handled above. This refuses
      // words such as `---x` and `--=x`.
      if (rest[0] == '-' || rest[0] == '=') {
        fail(fmt::format("bad flag syntax: {}", word));
        return scan;
      }
      std::size_t equals = rest.find('=');
      // Without an '=', `equals` is npos and substr takes the whole of `rest` as the name.
      std::string_view name = rest.substr(0, equals);
      const Flag* flag = FindLong(flags, name);
      if (flag == nullptr) {
        // Tested only after the table lookup fails, so a table flag named "help" or "version"
        // would take precedence over the built-in meaning.
        if (name == "help") {
          scan.help = true;
          return scan;
        }
        if (name == "version") {
          scan.version = true;
          return scan;
        }
        fail(fmt::format("unknown flag: --{}", name));
        return scan;
      }
      std::string value;
      if (equals != std::string_view::npos) {
        value = std::string(rest.substr(equals + 1));
      } else if (flag->value.kind == FlagKind::Bool) {
        value = "true";
      } else if (i < args.size()) {
        // The next word is taken whatever it looks like: `--name --tls` stores `--tls` as the
        // name.
        value = args[i++];
      } else {
        fail(fmt::format("flag needs an argument: --{}", name));
        return scan;
      }
      if (auto message = Set(*flag, value)) {
        fail(std::move(*message));
        return scan;
      }
      continue;
    }
    // One dash: a cluster of short options, the last of which may take a value.
    std::string_view letters = std::string_view(word).substr(1);
    // Each round uses up one Bool letter or, for the other kinds, everything that is left, so the
    // loop ends. With Bool flags `a` and `b` and a String flag `t`, `-abtx` sets both and stores
    // `x` for `t`.
    while (!letters.empty()) {
      char c = letters[0];
      const Flag* flag = FindShort(flags, c);
      if (flag == nullptr) {
        if (c == 'h') {
          scan.help = true;
          return scan;
        }
        // The lookup compares a single byte, while the message decodes a whole rune from the
        // letters still unread; Bool letters before it are already stored and gone from `letters`.
        fail(fmt::format("unknown shorthand flag: {} in -{}",
                         util::QuoteRune(util::DecodeRune(letters).rune), letters));
        return scan;
      }
      std::string value;
      // Something must follow the '=' for it to act as a separator. `-t=x` stores `x`, whereas
      // `-t=` falls through to the attached form below and stores `=`.
      if (letters.size() > 2 && letters[1] == '=') {
        value = std::string(letters.substr(2));
        letters = {};
      } else if (flag->value.kind == FlagKind::Bool) {
        value = "true";
        letters.remove_prefix(1);
      } else if (letters.size() > 1) {
        value = std::string(letters.substr(1));
        letters = {};
      } else if (i < args.size()) {
        value = args[i++];
        letters = {};
      } else {
        fail(fmt::format("flag needs an argument: {} in -{}", util::QuoteRune(c), letters));
        return scan;
      }
      if (auto message = Set(*flag, value)) {
        fail(std::move(*message));
        return scan;
      }
    }
  }
  return scan;
}

std::string FlagUsages(const std::vector<Flag>& flags) {
  // Two passes are needed: the padding depends on the longest left part, known only once all lines
  // are collected. The pointers stay valid because `flags` is not changed meanwhile.
  std::vector<std::pair<std::string, const Flag*>> lines;
  std::size_t widest = 0;
  for (const Flag& flag : flags) {
    if (flag.hidden) continue;
    // Both forms put the long name at the same column: six spaces stand in for the width of "  -t,
    // ".
    std::string left = flag.shorthand != 0 ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                           : fmt::format("      --{}", flag.name);
    if (std::string_view type = TypeWord(flag.value.kind); !type.empty()) {
      left.push_back(' ');
      left += type;
    }
    widest = std::max(widest, left.size());
    lines.emplace_back(std::move(left), &flag);
  }
  std::string out;
  for (auto& [left, flag] : lines) {
    // With a longest left part of 20 characters, each is padded to 23 and the usage text follows
    // there.
    left.resize(widest + 3, ' ');
    out += left;
    out += flag->usage;
    if (!flag->value.default_text.empty()) {
      out += fmt::format(" (default {})", flag->value.default_text);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace bridge::cmd
