// The built program, run as a user would run it.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cmd/client/options.hpp"
#include "support/process.hpp"

namespace bridge {
namespace {

using testing::RunProcess;

const std::string kBinary = BRIDGE_CLIENT_BINARY;
const std::map<std::string, std::string> kNoColor = {{"NO_COLOR", "1"}};

// The dialer registration and the version line, always JSON and always first.
void ExpectVersionLineFirst(const std::string& err) {
  static const RE2 version(
      R"(^\{"level":"info","time":"[0-9T:+Z-]+","message":"Registering HTTP proxy dialer"\}
\{"level":"info","time":"[0-9T:+Z-]+","message":"Tandrel Bridge version: [0-9]+_[^_"]+_[^"]+"\}
)");
  EXPECT_TRUE(RE2::PartialMatch(err, version)) << err;
}

TEST(Cli, HelpPrintsUsageAndExitsZero) {
  auto r = RunProcess(kBinary, {"help"}, kNoColor);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ExpectVersionLineFirst(r.err);
  const std::string usage = cmd::UsageText();
  ASSERT_GE(r.err.size(), usage.size());
  EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
  EXPECT_NE(r.err.find(" INF Log level set to info\n"), std::string::npos);
}

TEST(Cli, NoArgumentsAsksForTheToken) {
  auto r = RunProcess(kBinary, {}, kNoColor);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please provide an API token to use\n");
  EXPECT_NE(r.err.find(" INF Config: &{Token:<redacted> "), std::string::npos);
}

TEST(Cli, ParserFailuresExitTwoWithTheMessageLast) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  const Case cases[] = {
      {{"--organization-id", "ten"},
       "invalid argument \"ten\" for \"--organization-id\" flag: strconv.ParseInt: parsing "
       "\"ten\": "
       "invalid syntax\n"},
      {{"--host-overrides", "a"},
       "invalid argument \"a\" for \"--host-overrides\" flag: a must be formatted as key=value\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(kBinary, c.args, kNoColor);
    EXPECT_EQ(r.status, 2);
    ExpectVersionLineFirst(r.err);
    EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line);
    EXPECT_EQ(r.err.find("Log level set to"), std::string::npos);
  }
}

TEST(Cli, TlsFalseIsACommandWordAndTlsStaysOn) {
  auto r = RunProcess(kBinary, {"--tls", "false", "--log-format", "json"}, {});
  EXPECT_EQ(r.status, 1);  // no token
  EXPECT_NE(r.err.find("Command:false Args:[] OrganizationId:0 UseTLS:true "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(R"({"level":"info","time":")"), std::string::npos);
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

TEST(Cli, CheckRunsWithoutATokenAndExitsZero) {
  auto r = testing::RunProcess(kBinary, {"check", "--bridge", "a:1;b:2", "-p", "("}, kNoColor);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "Tandrel Connectivity Checker\n" + std::string(55, '-') +
          "\n\n\xE2\x84\xB9\xEF\xB8\x8F  Invalid bridge server address: address a:1;b:2: too many "
          "colons in address\n");
}

TEST(Cli, ABypassExpressionThatDoesNotCompileStopsTheStart) {
  auto r = testing::RunProcess(
      kBinary, {"-t", "x", "--application-http-proxy", "p:1", "-p", "ok", "-p", "a(b"}, kNoColor);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid bypass expression \"a(b\": missing ): a(b\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace bridge
