#include "log/line_queue.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/text/output.hpp"

namespace bridge::log {
namespace {

// One write(2) per line unless the kernel takes less. A descriptor that someone else made
// non-blocking is waited for, as the writer thread may wait.
std::error_code WriteBlocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return {errno, std::generic_category()};
  }
  return {};
}

bool SameFile(int a, int b) {
  struct stat sa;
  struct stat sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Never destroyed: a write still blocked when the process ends ends with it.
LineQueue& StderrQueue() {
  static LineQueue* queue = new LineQueue(
      [](std::string_view line) { return WriteBlocking(STDERR_FILENO, line); }, kStderrBoundBytes);
  return *queue;
}

}  // namespace

LineQueue::LineQueue(Sink sink, std::size_t bound_bytes)
    : sink_(std::move(sink)), bound_(bound_bytes), thread_([this] { Run(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineQueue::Push(std::string line) {
  std::unique_lock lock(mu_);
  if (dropping_ || (bytes_ > 0 && bytes_ + line.size() > bound_)) {
    dropping_ = true;
    ++episode_drops_;
    ++dropped_;
    return;
  }
  bytes_ += line.size();
  ++accepted_;
  lines_.push_back(std::move(line));
  // Only a waiting writer needs the wake-up, and its system call.
  const bool wake = idle_;
  idle_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
}

bool LineQueue::Flush(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  // While an episode lasts nothing is queued, so its report is the next line.
  const std::uint64_t target = accepted_ + (dropping_ ? 1 : 0);
  return written_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

std::uint64_t LineQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (lines_.empty()) {
      if (stop_) return;
      idle_ = true;
      wake_.wait(lock, [this] { return stop_ || !lines_.empty(); });
      continue;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    if (std::error_code ec = sink_(line)) (void)sink_(WriteFailedLine(ec));
    lock.lock();
    bytes_ -= line.size();
    ++finished_;
    // Every line still queued came before the first drop of the episode, so the report goes
    // after them.
    if (dropping_ && bytes_ <= bound_ / 2) {
      std::string report = fmt::format(
          "log: {} records dropped while standard error was not taking them\n", episode_drops_);
      dropping_ = false;
      episode_drops_ = 0;
      bytes_ += report.size();
      ++accepted_;
      lines_.push_back(std::move(report));
    }
    written_.notify_all();
  }
}

std::string WriteFailedLine(std::error_code ec) {
  return "log: could not write event: " + ec.message() + "\n";
}

void WriteStderr(std::string_view text) {
  StderrQueue().Push(std::string(text));
}

bool FlushStderr(std::chrono::steady_clock::duration limit) {
  return StderrQueue().Flush(limit);
}

void WriteStdout(std::string_view text) {
  // Apart, there is no order to keep; one file that stopped taking standard error's lines would
  // not take these either.
  if (SameFile(STDOUT_FILENO, STDERR_FILENO)) (void)FlushStderr();
  (void)util::WriteAll(STDOUT_FILENO, text);
}

std::uint64_t DroppedRecords() {
  return StderrQueue().Dropped();
}

}  // namespace bridge::log
