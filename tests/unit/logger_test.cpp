#include "log/logger.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bridge::log {
namespace {

// 2026-01-02T03:04:05 UTC.
Stamp FixedUtc() {
  return {1767323045, 0};
}

struct Capture {
  std::vector<std::string> lines;
  Output output() {
    return [this](std::string_view line) {
      lines.emplace_back(line);
      return std::error_code();
    };
  }
};

TEST(JsonFormat, MembersInOrderAndMessageLeftOutWhenEmpty) {
  Capture capture;
  Logger logger =
      Logger(capture.output(), Format::Json, Level::Trace, FixedUtc).With("component", "client");
  logger.Info("Waiting for client to shutdown");
  logger.Write(Level::Debug, "");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(
      capture.lines[0],
      R"({"level":"info","component":"client","time":"2026-01-02T03:04:05Z","message":"Waiting for client to shutdown"})"
      "\n");
  EXPECT_EQ(capture.lines[1],
            R"({"level":"debug","component":"client","time":"2026-01-02T03:04:05Z"})"
            "\n");
}

TEST(JsonFormat, EscapesAndZoneOffset) {
  Capture capture;
  Logger logger(capture.output(), Format::Json, Level::Trace, [] {
    return Stamp{1767323045, 7200};
  });
  logger.Warn("q\" b\\ {}", std::string("\b\f\n\r\t\x01<>&\xC3\xA9\xff\xE2\x80\xA8", 15));
  EXPECT_EQ(capture.lines.at(0),
            "{\"level\":\"warn\",\"time\":\"2026-01-02T05:04:05+02:00\",\"message\":\"q\\\" b\\\\ "
            "\\b\\f\\n\\r\\t\\u0001<>&\xC3\xA9\\ufffd\xE2\x80\xA8\"}\n");
}

TEST(Levels, RecordsBelowTheLevelAreDropped) {
  Capture capture;
  Logger logger(capture.output(), Format::Json, Level::Warn, FixedUtc);
  logger.Info("no");
  logger.Warn("yes");
  logger.Error("also");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_TRUE(Logger().WithLevel(Level::Trace).Enabled(Level::Error) == false);
}

TEST(ConsoleFormat, ColoursAndFields) {
  std::vector<Field> fields = {{"zeta", "has blank"}, {"component", "client"}};
  struct Case {
    Level level;
    bool color;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Info, true,
       "\x1b[90m03:04:05\x1b[0m \x1b[32mINF\x1b[0m \x1b[1mline\nnext\x1b[0m "
       "\x1b[36mcomponent=\x1b[0mclient \x1b[36mzeta=\x1b[0m\"has blank\"\n"},
      {Level::Debug, true,
       "\x1b[90m03:04:05\x1b[0m DBG line\nnext \x1b[36mcomponent=\x1b[0mclient "
       "\x1b[36mzeta=\x1b[0m\"has blank\"\n"},
      {Level::Trace, false, "03:04:05 TRC line\nnext component=client zeta=\"has blank\"\n"},
      {Level::Error, false, "03:04:05 ERR line\nnext component=client zeta=\"has blank\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleRecord(c.level, fields, FixedUtc(), "line\nnext", c.color), c.expected);
  }
  EXPECT_EQ(FormatConsoleRecord(Level::Warn, {}, FixedUtc(), "", false), "03:04:05 WRN\n");
}

TEST(ConsoleFormat, NoColorEnvironmentRemovesEscapes) {
  Capture capture;
  ::setenv("NO_COLOR", "1", 1);
  Logger logger =
      Logger(capture.output(), Format::Json, Level::Trace, FixedUtc).WithConsoleFormat();
  ::unsetenv("NO_COLOR");
  logger.With("component", "client").Info("Log level set to {}", "info");
  EXPECT_EQ(capture.lines.at(0), "03:04:05 INF Log level set to info component=client\n");
}

TEST(Derivation, CopiesDoNotSeeLaterChanges) {
  Capture capture;
  Logger base(capture.output(), Format::Json, Level::Trace, FixedUtc);
  Logger child = base.With("component", "proxy");
  Logger quieter = base.WithLevel(Level::Error);
  child.Debug("still written");
  quieter.Debug("dropped");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find("\"component\":\"proxy\""), std::string::npos);
}

TEST(Failure, UnwritableRecordGivesOneFallbackLine) {
  Logger logger([](std::string_view) { return std::make_error_code(std::errc::broken_pipe); },
                Format::Json, Level::Trace, FixedUtc);
  testing::internal::CaptureStderr();
  logger.Info("lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "log: could not write event: " +
                     std::make_error_code(std::errc::broken_pipe).message() + "\n");
}

}  // namespace
}  // namespace bridge::log
