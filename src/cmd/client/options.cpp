#include "cmd/client/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "constants/constants.hpp"
#include "log/logger.hpp"
#include "util/text/csv.hpp"
#include "util/text/output.hpp"
#include "util/text/parse.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {
namespace {

enum class Kind { String, Int, Bool, StringArray, StringMap, Duration };

struct FlagDef {
  std::string_view name;
  char shorthand;  // 0 when the option has no short form
  Kind kind;
  std::string help;
  // Options beyond the usage text's list (it stays as it is); the README describes them.
  bool hidden = false;
};

// The values that the options give, before they become a ClientOptions record.
struct FlagValues {
  std::string token, name, bridge{constants::DefaultBridgeEndpoint}, checker_sut_url,
      outbound_socks_proxy, application_http_proxy, log_level{"INFO"}, log_format{"console"};
  std::int64_t organization_id = 0;
  bool tls = true, use_unix_socket = false;
  std::vector<std::string> bypass_proxy_hosts;
  std::map<std::string, std::string> host_overrides;
  bool host_overrides_changed = false;
  std::optional<std::int64_t> shutdown_grace;  // nanoseconds
};

const std::vector<FlagDef>& FlagTable() {
  static const std::vector<FlagDef> table = {
      {"token", 't', Kind::String, "The Tandrel authentication token (required)"},
      {"name", 'n', Kind::String, "Label identifying the bridge"},
      {"bridge", 'b', Kind::String,
       "Use Tandrel Bridge custom endpoint(s) separated  by ';', in the format "
       "server:port[;server2:port]"},
      {"organization-id", 0, Kind::Int, "Set organization to be used (required)"},
      {"tls", 0, Kind::Bool, "Enable TLS encryption to the remote server"},
      {"checker-sut-url", 0, Kind::String,
       "URL that the connectivity checker (check command) will try to resolve"},
      {"outbound-socks-proxy", 0, Kind::String,
       "SOCKS5 Internet access proxy used to reach the Tandrel bridge server ONLY, in the form of "
       "socks5://host:port"},
      {"application-http-proxy", 0, Kind::String,
       "Application access HTTP proxy (local traffic), in the form server:port."},
      {"use-unix-socket", 0, Kind::Bool,
       "Use Unix domain sockets for proxy backend instead of TCP (only available on Mac/Linux)"},
      {"bypass-proxy-hosts", 'p', Kind::StringArray,
       fmt::format("List of regular expressions to match host:port to determine if the "
                   "application proxy should be used. Must be used with application-http-proxy. "
                   "For example, '.*:443' will bypass the proxy for all HTTPs hosts. For example, "
                   "'.*{0}:.*' will bypass the proxy for all connection attempts to {0}.",
                   constants::ServiceDomain)},
      {"host-overrides", 0, Kind::StringMap,
       fmt::format(
           "Hostnames to bypass DNS for (like /etc/hosts). Specify as comma-separated maps "
           "of domain to IP address, e.g. --host-overrides example.com=1.1.1.1,{}=127.0.0.1",
           constants::ServiceDomain)},
      {"log-level", 0, Kind::String,
       "Verbosity of logs: TRACE, DEBUG, INFO, WARNING, ERROR or FATAL"},
      {"log-format", 0, Kind::String, "Set to JSON to log as json"},
      {"shutdown-grace", 0, Kind::Duration,
       "How long relays in flight may finish after the first SIGTERM or SIGINT", true},
  };
  return table;
}

std::string_view TypeWord(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Int:
      return "int";
    case Kind::Bool:
      return "";
    case Kind::StringArray:
      return "stringArray";
    case Kind::StringMap:
      return "stringToString";
    case Kind::Duration:
      return "duration";
  }
  return "";
}

// The default as the usage text shows it; empty when the note is left out.
std::string DefaultNote(const FlagDef& flag) {
  FlagValues defaults;
  auto text = [](std::string_view value) {
    return value.empty() ? std::string() : fmt::format(" (default {})", util::Quote(value));
  };
  if (flag.name == "bridge") return text(defaults.bridge);
  if (flag.name == "log-level") return text(defaults.log_level);
  if (flag.name == "log-format") return text(defaults.log_format);
  if (flag.name == "tls") return " (default true)";
  if (flag.name == "host-overrides") return " (default [])";
  return "";
}

const FlagDef* FindLong(std::string_view name) {
  for (const FlagDef& flag : FlagTable()) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const FlagDef* FindShort(char c) {
  for (const FlagDef& flag : FlagTable()) {
    if (flag.shorthand != 0 && flag.shorthand == c) return &flag;
  }
  return nullptr;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return std::string(s);
}

// Applies one occurrence of a host-overrides value; returns the reason on failure.
std::optional<std::string> SetHostOverrides(FlagValues& values, std::string_view value) {
  std::vector<std::string> pairs;
  std::size_t equals = std::count(value.begin(), value.end(), '=');
  if (equals == 0) return fmt::format("{} must be formatted as key=value", value);
  if (equals == 1) {
    pairs.push_back(TrimQuotes(value));
  } else {
    auto record = util::ReadCsvRecord(value);
    if (!record) return record.error().message();
    pairs = std::move(*record);
  }
  std::map<std::string, std::string> parsed;
  for (const std::string& pair : pairs) {
    std::size_t at = pair.find('=');
    if (at == std::string::npos) return fmt::format("{} must be formatted as key=value", pair);
    parsed[pair.substr(0, at)] = pair.substr(at + 1);
  }
  if (!values.host_overrides_changed) values.host_overrides.clear();
  for (auto& [key, v] : parsed)
    values.host_overrides[key] = v;
  values.host_overrides_changed = true;
  return std::nullopt;
}

// Stores a value; returns the reason when the option's kind refuses it.
std::optional<std::string> SetFlag(FlagValues& values, const FlagDef& flag,
                                   std::string_view value) {
  std::string_view name = flag.name;
  switch (flag.kind) {
    case Kind::String: {
      std::string* target = name == "token"                    ? &values.token
                            : name == "name"                   ? &values.name
                            : name == "bridge"                 ? &values.bridge
                            : name == "checker-sut-url"        ? &values.checker_sut_url
                            : name == "outbound-socks-proxy"   ? &values.outbound_socks_proxy
                            : name == "application-http-proxy" ? &values.application_http_proxy
                            : name == "log-level"              ? &values.log_level
                                                               : &values.log_format;
      *target = std::string(value);
      return std::nullopt;
    }
    case Kind::Int: {
      auto parsed = util::ParseInt(value);
      if (!parsed) return parsed.error().message();
      values.organization_id = *parsed;
      return std::nullopt;
    }
    case Kind::Bool: {
      auto parsed = util::ParseBool(value);
      if (!parsed) return parsed.error().message();
      (name == "tls" ? values.tls : values.use_unix_socket) = *parsed;
      return std::nullopt;
    }
    case Kind::StringArray:
      values.bypass_proxy_hosts.emplace_back(value);
      return std::nullopt;
    case Kind::StringMap:
      return SetHostOverrides(values, value);
    case Kind::Duration: {
      std::optional<std::int64_t> parsed = util::ParseDuration(value);
      if (!parsed) return fmt::format("time: invalid duration {}", util::Quote(value));
      if (*parsed < 0) return std::string("must not be negative");
      values.shutdown_grace = *parsed;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string FlagDisplayName(const FlagDef& flag) {
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return fmt::format("--{}", flag.name);
}

std::string InvalidArgument(const FlagDef& flag, std::string_view value, std::string_view reason) {
  return fmt::format("invalid argument {} for {} flag: {}", util::Quote(value),
                     util::Quote(FlagDisplayName(flag)), reason);
}

// What reading the option words gave.
struct Scan {
  FlagValues values;
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;
};

Scan ScanWords(const std::vector<std::string>& args) {
  Scan scan;
  std::size_t i = 0;
  auto fail = [&](std::string message) { scan.error = std::move(message); };
  while (i < args.size()) {
    const std::string& word = args[i++];
    if (word.size() < 2 || word[0] != '-') {
      scan.positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends option reading
        scan.positional.insert(scan.positional.end(), args.begin() + static_cast<long>(i),
                               args.end());
        break;
      }
      std::string_view rest = std::string_view(word).substr(2);
      if (rest[0] == '-' || rest[0] == '=') {
        fail(fmt::format("bad flag syntax: {}", word));
        return scan;
      }
      std::size_t equals = rest.find('=');
      std::string_view name = rest.substr(0, equals);
      const FlagDef* flag = FindLong(name);
      if (flag == nullptr) {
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
      } else if (flag->kind == Kind::Bool) {
        value = "true";
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        fail(fmt::format("flag needs an argument: --{}", name));
        return scan;
      }
      if (auto reason = SetFlag(scan.values, *flag, value)) {
        fail(InvalidArgument(*flag, value, *reason));
        return scan;
      }
      continue;
    }
    // One dash: a cluster of short options, the last of which may take a value.
    std::string_view letters = std::string_view(word).substr(1);
    while (!letters.empty()) {
      char c = letters[0];
      const FlagDef* flag = FindShort(c);
      if (flag == nullptr) {
        if (c == 'h') {
          scan.help = true;
          return scan;
        }
        fail(fmt::format("unknown shorthand flag: {} in -{}",
                         util::QuoteRune(util::DecodeRune(letters).rune), letters));
        return scan;
      }
      std::string value;
      if (letters.size() > 2 && letters[1] == '=') {
        value = std::string(letters.substr(2));
        letters = {};
      } else if (flag->kind == Kind::Bool) {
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
      if (auto reason = SetFlag(scan.values, *flag, value)) {
        fail(InvalidArgument(*flag, value, *reason));
        return scan;
      }
    }
  }
  return scan;
}

// The outcome that ends the process with `status`.
ParseOutcome Ended(int status) {
  ParseOutcome outcome;
  outcome.exit_status = status;
  return outcome;
}

log::Level LevelFromOption(std::string_view text) {
  if (text == "TRACE") return log::Level::Trace;
  if (text == "DEBUG") return log::Level::Debug;
  if (text == "WARNING") return log::Level::Warn;
  if (text == "ERROR") return log::Level::Error;
  if (text == "FATAL") return log::Level::Fatal;
  return log::Level::Info;
}

}  // namespace

Console ProcessConsole() {
  return {[](std::string_view text) { (void)util::WriteAll(STDOUT_FILENO, text); },
          [](std::string_view text) { (void)util::WriteAll(STDERR_FILENO, text); }};
}

std::string UsageText() {
  std::string out =
      "\nUsage:\n  bridge_client <options> <command> \n\nCommands:\n"
      "\tbridge help                    Print help\n"
      "\tbridge check                   Perform diagnostic self-check\n"
      "\nOptions:\n";
  for (const FlagDef& flag : FlagTable()) {
    if (flag.hidden) continue;
    std::string left = flag.shorthand != 0 ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                           : fmt::format("      --{}", flag.name);
    if (flag.kind != Kind::Bool) {
      left.push_back(' ');
      left += TypeWord(flag.kind);
    }
    left.resize(std::max<std::size_t>(left.size(), 41), ' ');
    out += left;
    out += flag.help;
    out += DefaultNote(flag);
    out.push_back('\n');
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Console& console,
                              const CheckRunner& check) {
  const std::string usage = UsageText();
  Scan scan = ScanWords(args);
  if (scan.help) {
    console.err(usage);
    return Ended(0);
  }
  if (scan.version) {
    ParseOutcome outcome = Ended(0);
    outcome.version = true;
    return outcome;
  }
  if (scan.error) {
    console.err(usage);
    console.err(*scan.error + "\n");
    return Ended(2);
  }
  const FlagValues& v = scan.values;

  log::Level level = LevelFromOption(v.log_level);
  log::Logger logger = log::Process();
  if (v.log_format == "console") logger = logger.WithConsoleFormat();
  log::SetProcess(logger.WithLevel(level));
  log::Process().Info("Log level set to {}", log::LevelName(level));

  config::ClientOptions options;
  options.Token = v.token;
  // The token may come from the environment instead, where other users cannot read it as they
  // can read a command line.
  if (options.Token.empty()) {
    if (const char* token = std::getenv("BRIDGE_TOKEN")) options.Token = token;
  }
  options.BridgeName = v.name;
  options.TandrelBridgeEndpoint = v.bridge;
  options.Command = scan.positional.empty() ? std::string() : scan.positional.front();
  options.OrganizationId = v.organization_id;
  options.UseTLS = v.tls;
  options.ApplicationHttpProxy = v.application_http_proxy;
  options.OutboundProxyUrl = v.outbound_socks_proxy;
  options.UseUnixSocket = v.use_unix_socket;
  options.BypassProxyHosts = v.bypass_proxy_hosts;
  options.HostOverrides = v.host_overrides;
  log::Process().Info("Config: {}", config::FormatOptions(options));

  if (options.Command == "help") {
    console.err(usage);
    return Ended(0);
  }
  if (options.Command == "check" && check) {
    check(options, v.checker_sut_url);
    return Ended(0);
  }
  if (options.Token.empty()) {
    console.out("Please provide an API token to use\n");
    console.err(usage);
    return Ended(1);
  }
  if (options.ApplicationHttpProxy.empty() && !options.BypassProxyHosts.empty()) {
    console.out("You provided bypass-proxy-hosts. Please also provide application-http-proxy.\n");
    console.err(usage);
    return Ended(1);
  }
  options.Args = scan.positional;
  RunSettings run;
  if (v.shutdown_grace) {
    run.shutdown_grace = std::chrono::nanoseconds(*v.shutdown_grace);
  } else if (const char* text = std::getenv("BRIDGE_SHUTDOWN_GRACE")) {
    std::optional<std::int64_t> parsed = util::ParseDuration(text);
    if (!parsed || *parsed < 0) {
      console.err(fmt::format("invalid BRIDGE_SHUTDOWN_GRACE {}: {}\n", util::Quote(text),
                              parsed
                                  ? std::string("must not be negative")
                                  : fmt::format("time: invalid duration {}", util::Quote(text))));
      return Ended(2);
    }
    run.shutdown_grace = std::chrono::nanoseconds(*parsed);
  }
  ParseOutcome outcome;
  outcome.options = std::move(options);
  outcome.run = run;
  return outcome;
}

CommandLine ParseArgs(int argc, char** argv, const CheckRunner& check, std::string_view version) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = ParseCommandLine(args, ProcessConsole(), check);
  if (outcome.version) (void)util::WriteAll(STDOUT_FILENO, std::string(version) + "\n");
  if (!outcome.options) std::exit(outcome.exit_status);
  return {std::move(*outcome.options), outcome.run};
}

}  // namespace bridge::cmd
