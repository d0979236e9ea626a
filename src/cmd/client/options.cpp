/*
 * Reads the bridge's command line into either an immediate ending or a full set of options with
 * the step to take next. BridgeFlags binds a table to a FlagValues record, ScanFlags fills that
 * record, and ReadCommandLine copies it into ClientOptions and then validates. The result depends
 * on the given words and Environment alone: nothing is printed or logged here, and text to be
 * written travels back in an Ending. The same table, bound to a throwaway record, yields the usage
 * text.
 */
#include "cmd/client/options.hpp"

#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "cmd/client/flags.hpp"
#include "constants/constants.hpp"
#include "log/logger.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {
namespace {

// The values that the options give, before they become a ClientOptions record. The flag table
// writes their defaults.
struct FlagValues {
  // The table's closures hold references to this record, so it must stay in place for as long as a
  // table bound to it is in use.
  std::string token, name, bridge, checker_sut_url, outbound_socks_proxy, application_http_proxy,
      log_level, log_format;
  std::int64_t organization_id{};
  bool tls{}, use_unix_socket{};
  std::vector<std::string> bypass_proxy_hosts;
  std::map<std::string, std::string> host_overrides;
  // Empty means the option was not given, which lets ReadCommandLine tell an explicit zero from no
  // option and fall back on the environment.
  std::optional<std::int64_t> shutdown_grace;  // nanoseconds
};

// Shared by the option and the environment variable, so that both word a bad duration alike.
std::string InvalidDuration(std::string_view text) {
  return fmt::format("time: invalid duration {}", util::Quote(text));
}

// The bridge's options in the usage text's order, bound to the fields of `v`.
std::vector<Flag> BridgeFlags(FlagValues& v) {
  // A negative grace is refused, which Go's duration flag would take.
  v.shutdown_grace.reset();
  // Built by hand because no binder handles durations. The empty default text keeps a default note
  // out. Zero is accepted, and the field is written only after both checks pass.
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

Ending Ends(int status, std::string out, std::string err) {
  Ending ending;
  ending.status = status;
  ending.out = std::move(out);
  ending.err = std::move(err);
  return ending;
}

// Matches the exact capitals; any other text, "debug" for example, gives Info and not an error.
log::Level LevelFromOption(std::string_view text) {
  if (text == "TRACE") return log::Level::Trace;
  if (text == "DEBUG") return log::Level::Debug;
  if (text == "WARNING") return log::Level::Warn;
  if (text == "ERROR") return log::Level::Error;
  if (text == "FATAL") return log::Level::Fatal;
  return log::Level::Info;
}

}  // namespace

std::string UsageText() {
  const std::string out =
      "\nUsage:\n  bridge_client <options> <command> \n\nCommands:\n"
      "\tbridge help                    Print help\n"
      "\tbridge check                   Perform diagnostic self-check\n"
      "\nOptions:\n";
  // Binding writes defaults into the record, so one is needed even though just the table's texts
  // are read.
  FlagValues unused;
  return out + FlagUsages(BridgeFlags(unused));
}

std::variant<Ending, ParsedCommandLine> ReadCommandLine(const std::vector<std::string>& args,
                                                        const Environment& env) {
  const std::string usage = UsageText();
  FlagValues v;
  // The table is a temporary that is gone after this statement; what it read lives on in `v`. At
  // most one of help, version and error is set, because the scan returns as soon as it sets one.
  FlagScan scan = ScanFlags(BridgeFlags(v), args);
  // The usage goes to standard error although the status is 0.
  if (scan.help) return Ends(0, "", usage);
  if (scan.version) {
    Ending version = Ends(0, "", "");
    version.version = true;
    return version;
  }
  // The usage comes first and the reason last, so the reason is what remains in view at the end of
  // a terminal.
  if (scan.error) return Ends(2, "", usage + *scan.error + "\n");

  ParsedCommandLine parsed;
  parsed.level = LevelFromOption(v.log_level);
  // Only the exact text "console" selects console lines; any other value turns them off.
  parsed.console_format = v.log_format == "console";
  config::ClientOptions& options = parsed.options;
  options.Token = v.token;
  // The token may come from the environment instead, where other users cannot read it as they
  // can read a command line.
  if (options.Token.empty() && env.token) options.Token = *env.token;
  options.BridgeName = v.name;
  options.TandrelBridgeEndpoint = v.bridge;
  // Copied out before `scan.positional` is moved into `parsed.words` below; the command therefore
  // also stays the first of the words.
  options.Command = scan.positional.empty() ? std::string() : scan.positional.front();
  options.OrganizationId = v.organization_id;
  options.UseTLS = v.tls;
  options.ApplicationHttpProxy = v.application_http_proxy;
  options.OutboundProxyUrl = v.outbound_socks_proxy;
  options.UseUnixSocket = v.use_unix_socket;
  options.BypassProxyHosts = v.bypass_proxy_hosts;
  options.HostOverrides = v.host_overrides;
  parsed.words = std::move(scan.positional);
  parsed.checker_sut_url = v.checker_sut_url;

  // Moves `parsed` out, so nothing may read it after a call; each caller returns the result at
  // once.
  auto end = [&](Ending ending) {
    parsed.next = ParsedCommandLine::Next::End;
    parsed.ending = std::move(ending);
    return std::move(parsed);
  };
  // Unlike --help, the command gives back a ParsedCommandLine, so the level and options are there
  // for the caller to log before the program ends.
  if (options.Command == "help") return end(Ends(0, "", usage));
  // Returns ahead of the checks below, so the self-check runs without a token and does not look at
  // the environment's shutdown grace.
  if (options.Command == "check") {
    parsed.next = ParsedCommandLine::Next::Check;
    return parsed;
  }
  if (options.Token.empty()) {
    return end(Ends(1, "Please provide an API token to use\n", usage));
  }
  // Bypass expressions choose which hosts skip the application proxy, so without that proxy they
  // would have no effect.
  if (options.ApplicationHttpProxy.empty() && !options.BypassProxyHosts.empty()) {
    return end(
        Ends(1, "You provided bypass-proxy-hosts. Please also provide application-http-proxy.\n",
             usage));
  }
  // The option wins outright: when it is given, the environment text is not even parsed, and a
  // malformed one does not stop the start. With neither, RunSettings keeps its own default.
  if (v.shutdown_grace) {
    parsed.run.shutdown_grace = std::chrono::nanoseconds(*v.shutdown_grace);
  } else if (env.shutdown_grace) {
    const std::string& text = *env.shutdown_grace;
    std::optional<std::int64_t> grace = util::ParseDuration(text);
    // Two failures share this branch, and the message tells them apart: text that is no duration,
    // and a duration below zero such as `-1s`.
    if (!grace || *grace < 0) {
      return end(
          Ends(2, "",
               fmt::format("invalid BRIDGE_SHUTDOWN_GRACE {}: {}\n", util::Quote(text),
                           grace ? std::string("must not be negative") : InvalidDuration(text))));
    }
    parsed.run.shutdown_grace = std::chrono::nanoseconds(*grace);
  }
  // `next` still has its initial value, Run.
  return parsed;
}

}  // namespace bridge::cmd
