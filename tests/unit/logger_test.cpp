#include "log/logger.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "log/line_queue.hpp"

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
  ASSERT_TRUE(FlushStderr(std::chrono::seconds(10)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "log: could not write event: " +
                     std::make_error_code(std::errc::broken_pipe).message() + "\n");
}

using namespace std::chrono_literals;

// A sink that holds every write until the test lets it finish, like a reader of standard error
// that has stopped reading. Its waits are bounded, so a fault fails the test instead of hanging.
class GatedSink {
 public:
  LineQueue::Sink sink() {
    return [this](std::string_view line) {
      std::unique_lock lock(mu_);
      entered_.emplace_back(line);
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [this] { return open_ || permits_ > 0; });
      if (!open_ && permits_ > 0) --permits_;
      return fail_ == line ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
  }
  // Lets `n` more writes finish.
  void Allow(std::size_t n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void FailOn(std::string line) {
    std::lock_guard lock(mu_);
    fail_ = std::move(line);
  }
  // True once the writer has begun `n` writes (so it has finished the n-1 before).
  bool WaitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return entered_.size() >= n; });
  }
  std::vector<std::string> Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  std::size_t permits_ = 0;
  bool open_ = false;
  std::string fail_;
};

// 90 bytes.
std::string Line(int i) {
  return fmt::format("line {:03} {}\n", i, std::string(80, '.'));
}

const std::string kDropped = " records dropped while standard error was not taking them\n";

// With the sink stuck in its first write, handing over lines never waits: what fits in the bound
// is queued, the rest dropped and counted. Once the writer catches up, the queued lines come out
// whole and in order, then one line with the episode's count, then what came after.
TEST(LineQueue, DropsWhatDoesNotFitAndReportsTheEpisodeOnce) {
  GatedSink gate;
  LineQueue queue(gate.sink(), 900);  // ten lines
  queue.Push(Line(0));
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int i = 1; i < 25; ++i)
    queue.Push(Line(i));
  EXPECT_EQ(queue.Dropped(), 15u);
  EXPECT_FALSE(queue.Flush(10ms));
  gate.Open();
  ASSERT_TRUE(queue.Flush(20s));
  queue.Push(Line(99));
  ASSERT_TRUE(queue.Flush(20s));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i)
    expected.push_back(Line(i));
  expected.push_back("log: 15" + kDropped);
  expected.push_back(Line(99));
  EXPECT_EQ(gate.Entered(), expected);
  EXPECT_EQ(queue.Dropped(), 15u);
}

// An episode lasts until the writer has halved the queue: lines that would fit again earlier
// are dropped too, so a reader that takes a line now and then gets one report, not one per line.
TEST(LineQueue, AnEpisodeEndsWhenTheQueueIsHalved) {
  GatedSink gate;
  LineQueue queue(gate.sink(), 900);
  for (int i = 0; i < 11; ++i)
    queue.Push(Line(i));  // line 10 is the first dropped
  ASSERT_TRUE(gate.WaitEntered(1));
  // Lines 0 to 3 written, 4 in the write: 540 bytes held, so a line would fit.
  gate.Allow(4);
  ASSERT_TRUE(gate.WaitEntered(5));
  queue.Push(Line(11));
  // Line 4 written: 450 bytes, half the bound; the report is queued behind line 9.
  gate.Allow(1);
  ASSERT_TRUE(gate.WaitEntered(6));
  queue.Push(Line(12));
  gate.Open();
  ASSERT_TRUE(queue.Flush(20s));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i)
    expected.push_back(Line(i));
  expected.push_back("log: 2" + kDropped);
  expected.push_back(Line(12));
  EXPECT_EQ(gate.Entered(), expected);
}

// A flush gives up after its limit while the sink is stuck; one during an episode includes the
// episode's report.
TEST(LineQueue, FlushIsBoundedAndIncludesTheReport) {
  GatedSink gate;
  LineQueue queue(gate.sink(), 200);
  queue.Push(Line(0));
  ASSERT_TRUE(gate.WaitEntered(1));
  queue.Push(Line(1));
  queue.Push(Line(2));  // dropped
  EXPECT_FALSE(queue.Flush(50ms));
  gate.Open();
  EXPECT_TRUE(queue.Flush(20s));
  EXPECT_EQ(gate.Entered(), (std::vector<std::string>{Line(0), Line(1), "log: 1" + kDropped}));
  EXPECT_TRUE(queue.Flush(0ms));
}

// A line larger than the bound is written when it comes to an empty queue; a line the sink
// could not write is followed by the fallback line.
TEST(LineQueue, LongLinesAndFailedWrites) {
  GatedSink gate;
  gate.Open();
  gate.FailOn("lost\n");
  LineQueue queue(gate.sink(), 8);
  const std::string long_line = std::string(100, 'x') + "\n";
  queue.Push(long_line);
  ASSERT_TRUE(queue.Flush(20s));
  queue.Push("lost\n");
  ASSERT_TRUE(queue.Flush(20s));
  EXPECT_EQ(gate.Entered(), (std::vector<std::string>{
                                long_line, "lost\n",
                                "log: could not write event: " +
                                    std::make_error_code(std::errc::io_error).message() + "\n"}));
  EXPECT_EQ(queue.Dropped(), 0u);
}

}  // namespace
}  // namespace bridge::log
