// The process's standard error, written by a thread of its own: whoever logs hands over a
// finished line and goes on, whether or not anyone is reading standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace bridge::log {

// Lines waiting for a writer thread that writes each one whole, with one call of the sink, in the
// order they came. Handing a line over never waits on the sink: a line that does not fit within
// the bound is dropped and counted. Once an episode of drops begins, every line is dropped until
// the writer has brought the queue down to half the bound; then one line reporting the episode's
// count takes the place of the lost lines, so a reader that keeps falling behind sees one report
// per episode, not one per line.
class LineQueue {
 public:
  // Writes one line, blocking; an error when it was not written.
  using Sink = std::function<std::error_code(std::string_view line)>;

  // Starts the writer thread. `bound_bytes` counts the text of the lines queued and of the one
  // being written; a line that comes to an empty queue is taken whatever its size.
  LineQueue(Sink sink, std::size_t bound_bytes);
  // Writes what is queued, then ends the writer thread: only for a sink that goes on taking
  // lines.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void Push(std::string line);
  // Waits until every line handed over so far (and the report of an episode under way) is
  // written, or `limit` has passed; false when it gave up.
  bool Flush(std::chrono::steady_clock::duration limit);
  // Lines dropped since the start.
  std::uint64_t Dropped() const;

 private:
  void Run();

  const Sink sink_;
  const std::size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // lines to write, or the end
  std::condition_variable written_;  // a line was written
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t accepted_ = 0;  // lines queued, reports included
  std::uint64_t finished_ = 0;  // of these, written (or failed)
  bool dropping_ = false;
  std::uint64_t episode_drops_ = 0;
  std::uint64_t dropped_ = 0;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Standard error's bound: 8,000 to 15,000 records (130 bytes in JSON, 70 in the console
// format), what 2,000 to 3,500 relayed requests log at debug level, or several seconds of a busy
// bridge, so that a reader who pauses (a supervisor that reads late, a busy journald) loses
// nothing; and small beside what the relays hold (one stream's window is 256 KiB).
inline constexpr std::size_t kStderrBoundBytes = 1 << 20;
// How long the process waits for standard error before it ends: long enough for a reader that
// keeps up to take the last lines, short enough that one that never reads does not hold the
// exit.
inline constexpr std::chrono::seconds kFlushLimit{2};

// The line that replaces a record that could not be written.
std::string WriteFailedLine(std::error_code ec);

// Queues `text` (whole lines) for standard error, behind the records queued before it.
void WriteStderr(std::string_view text);
// Waits, at most `limit`, for what was queued for standard error to be written; false when it
// gave up. Called before the process ends.
bool FlushStderr(std::chrono::steady_clock::duration limit = kFlushLimit);
// Writes `text` to standard output. When standard output and standard error are one file, it
// first waits (within the flush limit) for what was queued for standard error before it, so that
// their lines keep the order they were written in.
void WriteStdout(std::string_view text);
// Lines that standard error's queue dropped since the start.
std::uint64_t DroppedRecords();

}  // namespace bridge::log
