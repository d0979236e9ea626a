#include "cmd/client/options.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "cmd/client/startup.hpp"
#include "log/logger.hpp"

namespace bridge::cmd {
namespace {

struct Result {
  int status = -1;
  std::string out, err;
  std::vector<std::string> logs;
  std::optional<config::ClientOptions> options;
  std::optional<std::string> checked_url;
  RunSettings run;
  bool version = false;
};

Result Parse(std::vector<std::string> args) {
  Result run;
  auto logs = std::make_shared<std::vector<std::string>>();
  ::setenv("NO_COLOR", "1", 1);
  log::SetProcess(log::Logger(
      [logs](std::string_view line) {
        logs->emplace_back(line);
        return std::error_code();
      },
      log::Format::Json, log::Level::Trace,
      [] {
        return log::Stamp{1767323045, 0};
      }));
  Console console{[&](std::string_view t) { run.out += t; },
                  [&](std::string_view t) { run.err += t; }};
  ParseOutcome outcome = HandleCommandLine(
      args, console,
      [&](const config::ClientOptions&, const std::string& url) { run.checked_url = url; });
  ::unsetenv("NO_COLOR");
  run.status = outcome.options ? -1 : outcome.exit_status;
  run.options = std::move(outcome.options);
  run.run = outcome.run;
  run.version = outcome.version;
  run.logs = *logs;
  return run;
}

const std::string kUsage = UsageText();

TEST(Usage, HeaderAndColumns) {
  const std::string head =
      "\nUsage:\n  bridge_client <options> <command> \n\nCommands:\n"
      "\tbridge help                    Print help\n"
      "\tbridge check                   Perform diagnostic self-check\n\nOptions:\n"
      "  -t, --token string                     The Tandrel";
  EXPECT_EQ(kUsage.substr(0, head.size()), head);
  EXPECT_NE(kUsage.find("\n      --tls                              Enable TLS encryption to the "
                        "remote server (default true)\n"),
            std::string::npos);
  EXPECT_NE(kUsage.find("\n  -p, --bypass-proxy-hosts stringArray   List of"), std::string::npos);
  EXPECT_NE(kUsage.find("127.0.0.1 (default [])\n"), std::string::npos);
  EXPECT_NE(kUsage.find("(default \"INFO\")\n"), std::string::npos);
  EXPECT_EQ(kUsage.find("(default \"\")"), std::string::npos);
  EXPECT_EQ(kUsage.find("(default 0)"), std::string::npos);
}

TEST(Outcomes, FailureTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_tail;  // after the usage text
  };
  const Case cases[] = {
      {{"-h"}, 0, "", ""},
      {{"--help"}, 0, "", ""},
      {{"-t", "x", "help"}, 0, "", ""},
      {{"help"}, 0, "", ""},
      {{"--nope=1"}, 2, "", "unknown flag: --nope\n"},
      {{"-x"}, 2, "", "unknown shorthand flag: 'x' in -x\n"},
      {{"-tx", "-bq", "-zy"}, 2, "", "unknown shorthand flag: 'z' in -zy\n"},
      {{"--token"}, 2, "", "flag needs an argument: --token\n"},
      {{"-n"}, 2, "", "flag needs an argument: 'n' in -n\n"},
      {{"--organization-id", "ten"},
       2,
       "",
       "invalid argument \"ten\" for \"--organization-id\" flag: strconv.ParseInt: parsing "
       "\"ten\": "
       "invalid syntax\n"},
      {{"--organization-id=9223372036854775808"},
       2,
       "",
       "invalid argument \"9223372036854775808\" for \"--organization-id\" flag: strconv.ParseInt: "
       "parsing \"9223372036854775808\": value out of range\n"},
      {{"--tls=maybe"},
       2,
       "",
       "invalid argument \"maybe\" for \"--tls\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid "
       "syntax\n"},
      {{"--host-overrides", "a"},
       2,
       "",
       "invalid argument \"a\" for \"--host-overrides\" flag: a must be formatted as key=value\n"},
      {{"--host-overrides", "a=1,b,c=2"},
       2,
       "",
       "invalid argument \"a=1,b,c=2\" for \"--host-overrides\" flag: b must be formatted as "
       "key=value\n"},
      {{"--host-overrides", "a=1,b\"=2"},
       2,
       "",
       "invalid argument \"a=1,b\\\"=2\" for \"--host-overrides\" flag: parse error on line 1, "
       "column 6: bare \" in non-quoted field\n"},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n"},
      {{"--=x"}, 2, "", "bad flag syntax: --=x\n"},
      {{}, 1, "Please provide an API token to use\n", ""},
      {{"--token="}, 1, "Please provide an API token to use\n", ""},
      {{"-t", "x", "-p", ".*"},
       1,
       "You provided bypass-proxy-hosts. Please also provide application-http-proxy.\n",
       ""},
      {{"-p", ".*", "help"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    Result run = Parse(c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << label;
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.err, kUsage + c.err_tail) << label;
    // Parser failures end the process before the level and config lines.
    bool help_flag = !c.args.empty() && (c.args[0] == "-h" || c.args[0] == "--help");
    EXPECT_EQ(run.logs.size(), c.status == 2 || help_flag ? 0u : 2u) << label;
  }
}

TEST(Outcomes, LogLinesAndRedactedConfig) {
  Result run = Parse({});
  ASSERT_EQ(run.logs.size(), 2u);
  EXPECT_EQ(run.logs[0], "03:04:05 INF Log level set to info\n");
  EXPECT_EQ(run.logs[1],
            "03:04:05 INF Config: &{Token:<redacted> BridgeName: "
            "TandrelBridgeEndpoint:bridge.tandrel.com:443 Command: Args:[] OrganizationId:0 "
            "UseTLS:true ApplicationHttpProxy: OutboundProxyUrl: UseUnixSocket:false "
            "BypassProxyHosts:[] HostOverrides:map[]}\n");

  Result secret = Parse({"-t", "s3cret", "-p", "a,b", "-p", "c", "--application-http-proxy", "p:1",
                         "--host-overrides", "x=1", "pos1", "pos2"});
  ASSERT_EQ(secret.logs.size(), 2u);
  EXPECT_EQ(secret.logs[1].find("s3cret"), std::string::npos);
  EXPECT_NE(secret.logs[1].find("Command:pos1 Args:[] "), std::string::npos);
  EXPECT_NE(secret.logs[1].find("BypassProxyHosts:[a,b c] HostOverrides:map[x:1]}"),
            std::string::npos);
  EXPECT_EQ(secret.options->Args, (std::vector<std::string>{"pos1", "pos2"}));

  // A proxy password is written as Go's url.URL.Redacted writes it.
  Result proxy = Parse({"-t", "t", "--outbound-socks-proxy", "socks5://user:pa55word@proxy:1080"});
  ASSERT_EQ(proxy.logs.size(), 2u);
  EXPECT_EQ(proxy.logs[1].find("pa55word"), std::string::npos);
  EXPECT_NE(proxy.logs[1].find("OutboundProxyUrl:socks5://user:xxxxx@proxy:1080 "),
            std::string::npos)
      << proxy.logs[1];
}

// The token may come from the environment, out of the command line that other users can read;
// an option still wins.
TEST(Outcomes, TokenFromTheEnvironment) {
  ::setenv("BRIDGE_TOKEN", "env-t0ken", 1);
  Result from_env = Parse({});
  Result from_option = Parse({"-t", "option-t0ken"});
  ::unsetenv("BRIDGE_TOKEN");
  ASSERT_TRUE(from_env.options);
  EXPECT_EQ(from_env.options->Token, "env-t0ken");
  EXPECT_EQ(from_env.logs[1].find("env-t0ken"), std::string::npos);
  ASSERT_TRUE(from_option.options);
  EXPECT_EQ(from_option.options->Token, "option-t0ken");
  EXPECT_EQ(Parse({}).status, 1);  // neither: the missing-token outcome
}

// Options beyond the usage text's list: --version, and the grace period of a graceful stop
// from its option or the environment.
TEST(Outcomes, VersionAndShutdownGrace) {
  Result version = Parse({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.version);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(kUsage.find("shutdown-grace"), std::string::npos);

  using std::chrono::seconds;
  EXPECT_EQ(Parse({"-t", "x"}).run.shutdown_grace, seconds(30));
  EXPECT_EQ(Parse({"-t", "x", "--shutdown-grace", "1m30s"}).run.shutdown_grace, seconds(90));
  EXPECT_EQ(Parse({"-t", "x", "--shutdown-grace=0"}).run.shutdown_grace, seconds(0));
  ::setenv("BRIDGE_SHUTDOWN_GRACE", "2m", 1);
  EXPECT_EQ(Parse({"-t", "x"}).run.shutdown_grace, seconds(120));
  EXPECT_EQ(Parse({"-t", "x", "--shutdown-grace", "5s"}).run.shutdown_grace, seconds(5));
  ::setenv("BRIDGE_SHUTDOWN_GRACE", "soon", 1);
  Result bad_env = Parse({"-t", "x"});
  ::unsetenv("BRIDGE_SHUTDOWN_GRACE");
  EXPECT_EQ(bad_env.status, 2);
  EXPECT_EQ(bad_env.err,
            "invalid BRIDGE_SHUTDOWN_GRACE \"soon\": time: invalid duration \"soon\"\n");
  for (const auto& [value, reason] :
       std::vector<std::pair<std::string, std::string>>{{"soon", "time: invalid duration \"soon\""},
                                                        {"10", "time: invalid duration \"10\""},
                                                        {"-1s", "must not be negative"}}) {
    Result bad = Parse({"-t", "x", "--shutdown-grace", value});
    EXPECT_EQ(bad.status, 2) << value;
    EXPECT_EQ(bad.err, kUsage + "invalid argument \"" + value +
                           "\" for \"--shutdown-grace\" flag: " + reason + "\n");
  }
}

TEST(Outcomes, LevelAndFormatChoice) {
  struct Case {
    std::vector<std::string> args;
    std::size_t lines;
    std::string first_prefix;
  };
  const Case cases[] = {
      {{"--log-level", "warning"}, 2, "03:04:05 INF Log level set to info"},
      {{"--log-level", "WARNING"}, 0, ""},
      {{"--log-level", "TRACE"}, 2, "03:04:05 INF Log level set to trace"},
      {{"--log-level", "DEBUG", "--log-format", "JSON"},
       2,
       R"({"level":"info","time":"2026-01-02T03:04:05Z","message":"Log level set to debug"})"},
      {{"--log-format", "xyz"}, 2, R"({"level":"info","time":"2026-01-02T03:04:05Z")"},
      {{"--log-format=Console"}, 2, "{"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", "x"});
    Result run = Parse(args);
    ASSERT_EQ(run.logs.size(), c.lines) << testing::PrintToString(args);
    if (c.lines > 0) {
      EXPECT_EQ(run.logs[0].rfind(c.first_prefix, 0), 0u) << run.logs[0];
    }
  }
  // The chosen level stays on the process logger.
  Parse({"-t", "x", "--log-level", "ERROR"});
  EXPECT_EQ(log::Process().level(), log::Level::Error);
}

// Reading is a function of the words and the environment values passed in: the process's
// logger and environment stay as they are.
TEST(ReadCommandLine, LeavesTheProcessAlone) {
  log::SetProcess(log::Process().WithLevel(log::Level::Error));
  auto read = ReadCommandLine({"--log-level", "TRACE", "--log-format", "json"},
                              Environment{"env-t0ken", "2m"});
  ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(read));
  const auto& parsed = std::get<ParsedCommandLine>(read);
  EXPECT_EQ(parsed.level, log::Level::Trace);
  EXPECT_FALSE(parsed.console_format);
  EXPECT_EQ(parsed.options.Token, "env-t0ken");
  EXPECT_EQ(parsed.next, ParsedCommandLine::Next::Run);
  EXPECT_EQ(parsed.run.shutdown_grace, std::chrono::minutes(2));
  EXPECT_EQ(log::Process().level(), log::Level::Error);
}

TEST(Values, KindsAndForms) {
  Result run = Parse({"--tls",
                      "false",
                      "-tTOK",
                      "-n=name",
                      "-b",
                      "a:1;b:2",
                      "--organization-id",
                      "0x10",
                      "--use-unix-socket",
                      "--host-overrides",
                      "a=1",
                      "--host-overrides",
                      "b=2,c=3",
                      "--host-overrides",
                      "\"d=4\"",
                      "-p",
                      "x,y",
                      "--application-http-proxy",
                      "p:1",
                      "--",
                      "--tls=false",
                      "-"});
  ASSERT_TRUE(run.options);
  const auto& o = *run.options;
  EXPECT_TRUE(o.UseTLS);
  EXPECT_EQ(o.Command, "false");
  EXPECT_EQ(o.Args, (std::vector<std::string>{"false", "--tls=false", "-"}));
  EXPECT_EQ(o.Token, "TOK");
  EXPECT_EQ(o.BridgeName, "name");
  EXPECT_EQ(o.TandrelBridgeEndpoint, "a:1;b:2");
  EXPECT_EQ(o.OrganizationId, 16);
  EXPECT_TRUE(o.UseUnixSocket);
  EXPECT_EQ(o.HostOverrides,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  EXPECT_EQ(o.BypassProxyHosts, (std::vector<std::string>{"x,y"}));

  Result overrides = Parse({"-t", "x", "--host-overrides", "a=1,b"});
  EXPECT_EQ(overrides.options->HostOverrides, (std::map<std::string, std::string>{{"a", "1,b"}}));
  Result quoted = Parse({"-t", "x", "--host-overrides", R"("a=1,x","b=""2""")"});
  EXPECT_EQ(quoted.options->HostOverrides,
            (std::map<std::string, std::string>{{"a", "1,x"}, {"b", "\"2\""}}));
  Result tls_off = Parse({"-t", "x", "--tls=F"});
  EXPECT_FALSE(tls_off.options->UseTLS);
}

TEST(Values, HugeRepeatedAndBinaryValues) {
  std::vector<std::string> args;
  for (int i = 0; i < 5000; ++i)
    args.insert(args.end(), {"-n", std::to_string(i)});
  args.insert(args.end(), {"-t", std::string(1 << 20, 'x')});
  args.insert(args.end(), {"-b", std::string("\xff\x00\x01", 3)});
  Result run = Parse(args);
  ASSERT_TRUE(run.options);
  EXPECT_EQ(run.options->BridgeName, "4999");
  EXPECT_EQ(run.options->Token.size(), 1u << 20);
  EXPECT_NE(run.logs[1].find("TandrelBridgeEndpoint:\xEF\xBF\xBD"), std::string::npos);
  Result bad = Parse({"-\xff"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.substr(kUsage.size()), "unknown shorthand flag: '\xEF\xBF\xBD' in -\xff\n");
}

}  // namespace
}  // namespace bridge::cmd
