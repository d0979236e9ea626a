// The command line: options, the commands help and check, validation, and the logger settings
// that the options choose.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_options.hpp"

namespace bridge::cmd {

// Where the parser writes: standard output and standard error.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
Console ProcessConsole();

// Runs the connectivity check for the `check` command.
using CheckRunner =
    std::function<void(const config::ClientOptions& options, const std::string& sut_url)>;

// Settings of the program's run beyond the options record (hidden options and environment).
struct RunSettings {
  // After the first SIGTERM or SIGINT, relays in flight may finish for this long
  // (--shutdown-grace, else BRIDGE_SHUTDOWN_GRACE).
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(30);
};

struct ParseOutcome {
  // Present when the program goes on; otherwise the process ends with exit_status.
  std::optional<config::ClientOptions> options;
  int exit_status = 0;
  RunSettings run;
  // --version: the caller prints the version (exit_status 0).
  bool version = false;
};

struct CommandLine {
  config::ClientOptions options;
  RunSettings run;
};

// Every step of ParseArgs except ending the process. `args` excludes the program name.
// Configures the process logger (level and format) and logs the chosen settings.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Console& console,
                              const CheckRunner& check);

// Reads the process's command line; ends the process when the command line says so (after
// printing `version` for --version).
CommandLine ParseArgs(int argc, char** argv, const CheckRunner& check, std::string_view version);

// The usage text, exactly as the usage printer writes it.
std::string UsageText();

}  // namespace bridge::cmd
