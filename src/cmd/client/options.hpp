// The command line: the bridge's flags, the commands help and check, and validation, read as a
// pure function of the words and of the environment values they fall back on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/client_options.hpp"
#include "log/logger.hpp"

namespace bridge::cmd {

// Settings of the program's run beyond the options record (hidden options and environment).
struct RunSettings {
  // After the first SIGTERM or SIGINT, relays in flight may finish for this long
  // (--shutdown-grace, else BRIDGE_SHUTDOWN_GRACE).
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(30);
};

// Environment values that the command line falls back on; the caller reads them.
struct Environment {
  std::optional<std::string> token;           // BRIDGE_TOKEN, when --token is empty
  std::optional<std::string> shutdown_grace;  // BRIDGE_SHUTDOWN_GRACE, without --shutdown-grace
};

// The program ends with `status` after writing `out` to standard output, then `err` to standard
// error.
struct Ending {
  int status = 0;
  std::string out;
  std::string err;
  // --version: the program's version goes to standard output first.
  bool version = false;
};

// A command line that was read. The program sets its logger from `level` and `console_format`,
// logs the level and `options`, then goes on as `next` says.
struct ParsedCommandLine {
  log::Level level = log::Level::Info;
  bool console_format = true;  // console lines rather than JSON
  // Args stays empty here, as the options are logged; `words` fills it when the bridge runs.
  config::ClientOptions options;
  std::vector<std::string> words;  // the words that are not options; the first is the command
  std::string checker_sut_url;
  enum class Next { Run, Check, End };
  Next next = Next::Run;
  Ending ending;  // for Next::End
  RunSettings run;
};

// Reads `args` (the program name excluded). An Ending when the words alone end the program
// (--help, --version, a refused word), before anything is logged.
std::variant<Ending, ParsedCommandLine> ReadCommandLine(const std::vector<std::string>& args,
                                                        const Environment& env);

// The usage text, exactly as the usage printer writes it.
std::string UsageText();

}  // namespace bridge::cmd
