#include "cmd/client/options.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "cmd/client/flags.hpp"
#include "constants/constants.hpp"
#include "log/logger.hpp"
#include "util/text/output.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {
namespace {

// The values that the options give, before they become a ClientOptions record. The flag table
// writes their defaults.
struct FlagValues {
  std::string token, name, bridge, checker_sut_url, outbound_socks_proxy, application_http_proxy,
      log_level, log_format;
  std::int64_t organization_id{};
  bool tls{}, use_unix_socket{};
  std::vector<std::string> bypass_proxy_hosts;
  std::map<std::string, std::string> host_overrides;
  std::optional<std::int64_t> shutdown_grace;  // nanoseconds
};

std::string InvalidDuration(std::string_view text) {
  return fmt::format("time: invalid duration {}", util::Quote(text));
}

// The bridge's options in the usage text's order, bound to the fields of `v`.
std::vector<Flag> BridgeFlags(FlagValues& v) {
  // A negative grace is refused, which Go's duration flag would take.
  v.shutdown_grace.reset();
  FlagValue grace{FlagKind::Duration, "", [&v](std::string_view text) {
                    std::optional<std::int64_t> parsed = util::ParseDuration(text);
                    if (!parsed) return util::Error::Text(InvalidDuration(text));
                    if (*parsed < 0) return util::Error::Text("must not be negative");
                    v.shutdown_grace = *parsed;
                    return util::Error();
                  }};
  return {
      {"token", 't', StringFlag(v.token), "The Tandrel authentication token (required)"},
      {"name", 'n', StringFlag(v.name), "Label identifying the bridge"},
      {"bridge", 'b', StringFlag(v.bridge, std::string(constants::DefaultBridgeEndpoint)),
       "Use Tandrel Bridge custom endpoint(s) separated  by ';', in the format "
       "server:port[;server2:port]"},
      {"organization-id", 0, IntFlag(v.organization_id), "Set organization to be used (required)"},
      {"tls", 0, BoolFlag(v.tls, true), "Enable TLS encryption to the remote server"},
      {"checker-sut-url", 0, StringFlag(v.checker_sut_url),
       "URL that the connectivity checker (check command) will try to resolve"},
      {"outbound-socks-proxy", 0, StringFlag(v.outbound_socks_proxy),
       "SOCKS5 Internet access proxy used to reach the Tandrel bridge server ONLY, in the form of "
       "socks5://host:port"},
      {"application-http-proxy", 0, StringFlag(v.application_http_proxy),
       "Application access HTTP proxy (local traffic), in the form server:port."},
      {"use-unix-socket", 0, BoolFlag(v.use_unix_socket, false),
       "Use Unix domain sockets for proxy backend instead of TCP (only available on Mac/Linux)"},
      {"bypass-proxy-hosts", 'p', StringArrayFlag(v.bypass_proxy_hosts),
       fmt::format("List of regular expressions to match host:port to determine if the "
                   "application proxy should be used. Must be used with application-http-proxy. "
                   "For example, '.*:443' will bypass the proxy for all HTTPs hosts. For example, "
                   "'.*{0}:.*' will bypass the proxy for all connection attempts to {0}.",
                   constants::ServiceDomain)},
      {"host-overrides", 0, StringMapFlag(v.host_overrides),
       fmt::format(
           "Hostnames to bypass DNS for (like /etc/hosts). Specify as comma-separated maps "
           "of domain to IP address, e.g. --host-overrides example.com=1.1.1.1,{}=127.0.0.1",
           constants::ServiceDomain)},
      {"log-level", 0, StringFlag(v.log_level, "INFO"),
       "Verbosity of logs: TRACE, DEBUG, INFO, WARNING, ERROR or FATAL"},
      {"log-format", 0, StringFlag(v.log_format, "console"), "Set to JSON to log as json"},
      // Beyond the usage text's list (it stays as it is); the README describes it.
      {"shutdown-grace", 0, std::move(grace),
       "How long relays in flight may finish after the first SIGTERM or SIGINT", /*hidden=*/true},
  };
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
  const std::string out =
      "\nUsage:\n  bridge_client <options> <command> \n\nCommands:\n"
      "\tbridge help                    Print help\n"
      "\tbridge check                   Perform diagnostic self-check\n"
      "\nOptions:\n";
  FlagValues unused;
  return out + FlagUsages(BridgeFlags(unused));
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Console& console,
                              const CheckRunner& check) {
  const std::string usage = UsageText();
  FlagValues v;
  FlagScan scan = ScanFlags(BridgeFlags(v), args);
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
      console.err(
          fmt::format("invalid BRIDGE_SHUTDOWN_GRACE {}: {}\n", util::Quote(text),
                      parsed ? std::string("must not be negative") : InvalidDuration(text)));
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
