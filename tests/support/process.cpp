/*
 * Starts programs with posix_spawn and collects their output and exit status. RunProcess does so
 * in one blocking call and keeps the two output streams apart. BackgroundProcess leaves the
 * program running while a reader thread moves its output into buffer_, from which the line
 * functions take it; mu_ guards buffer_ and ended_, and arrived_ announces changes to them. Ended,
 * Wait and Stop share stopped_ and status_ without a lock, so they belong on one thread. The
 * program is reaped once, and the reader is then woken, joined and its descriptors closed.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace bridge::testing {

namespace {
// argv and envp for posix_spawn: the current environment with `env` added or replaced.
struct SpawnArgs {
  // Owns the bytes that argv and envp point into, so the object must stay in place, unchanged,
  // until the spawn is done.
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
  SpawnArgs(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      // Splits at the first '=', so a value may contain more of them: "A=b=c" becomes A with
      // "b=c". Entries without one are dropped.
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env)
      merged[k] = v;
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::size_t argc = strings.size();
    for (const auto& [k, v] : merged)
      strings.push_back(k + "=" + v);
    // Pointers are taken only after the last push_back, since growth of the vector can move the
    // strings.
    for (std::size_t i = 0; i < strings.size(); ++i) {
      (i < argc ? argv : envp).push_back(strings[i].data());
    }
    // Both arrays must end in a null pointer, as posix_spawn is given no lengths.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdin_text) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Runs in the child after the dup2 steps. Were in_pipe[1] left open there, the child would hold
  // its own input open and never see it end.
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  SpawnArgs spawn(program, args, env);

  pid_t pid;
  int rc =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the parent held a write end, reading the output would never reach its end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  if (!stdin_text.empty()) {
    (void)!write(in_pipe[1], stdin_text.data(), stdin_text.size());
  }
  // Ends the program's input; with an empty `stdin_text` it finds the end at once.
  close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // Both pipes are watched together: reading one to its end first could leave the program
    // blocked on the other when that is full.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code is passed on as it is; death by a signal becomes 128 plus its number, for example
  // 137 for signal 9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string LastWord(const std::optional<std::string>& line) {
  // Without a blank, rfind gives npos and npos + 1 is 0, so the whole line is returned. A line
  // that ends in a blank gives an empty string.
  return line ? line->substr(line->rfind(' ') + 1) : std::string();
}

double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command's name, in parentheses, may hold blanks: the fields start after it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the command's name, fields 1 and 2, were cut off
  // above.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  // Turns clock ticks into seconds: at 100 ticks per second, 150 + 50 ticks are 2.0.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bridge::testing

namespace bridge::testing {

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     Stderr stderr_to) {
  int out_pipe[2];
  // With close-on-exec the child loses the pipes' own descriptors; the dup2 copies at 1 and 2 do
  // not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (stderr_to == Stderr::Merged) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  SpawnArgs spawn(program, args, env);
  pid_t pid;
  int rc =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The reader sees the end of the output only once no write end is left, this one included.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    for (int fd : wake_)
      close(fd);
    throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  // Started last, as the thread uses out_fd_ and wake_ from its first step.
  reader_ = std::thread([this] { ReadOutput(); });
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
  StopReader();
}

void BackgroundProcess::ReadOutput() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Once woken, take what the pipe still holds and end: a grandchild may keep it open.
    const bool woken = fds[1].revents != 0;
    // Non-blocking, so the loop below ends when the pipe is empty instead of waiting for a process
    // that still holds it.
    if (woken) fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    ssize_t n = 0;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) {
      {
        std::lock_guard lock(mu_);
        buffer_.append(buf, static_cast<std::size_t>(n));
      }
      arrived_.notify_all();
      // Before the wake-up the pipe still blocks, so a second read could hang and miss the wake
      // byte; poll has to come first.
      if (!woken) break;
    }
    if (woken || n == 0 || (n < 0 && errno != EINTR)) break;
  }
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that a ReadLine about to wait cannot miss the change.
    ended_ = true;
  }
  arrived_.notify_all();
}

void BackgroundProcess::StopReader() {
  // Makes further calls harmless, as the destructor comes here after Stop or Ended may already
  // have done the work.
  if (!reader_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  // The descriptors may be closed only after the join, because the thread polls and reads them
  // until then.
  reader_.join();
  for (int fd : {out_fd_, wake_[0], wake_[1]})
    close(fd);
  out_fd_ = wake_[0] = wake_[1] = -1;
}

std::optional<std::string> BackgroundProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t nl = std::string::npos;
  arrived_.wait_for(lock, timeout,
                    [&] { return (nl = buffer_.find('\n')) != std::string::npos || ended_; });
  // On a timeout, or at the end of the output, an unfinished line stays in buffer_: from "ab\ncd"
  // one call gives "ab", the next gives nothing, and "cd" is left for TakeOutput.
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> BackgroundProcess::ReadLineWith(std::string_view text,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole search. After it the wait is 0, which still looks through
    // lines already buffered; lines that do not match are used up.
    auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line || line->find(text) != std::string::npos) return line;
  }
}

std::string BackgroundProcess::TakeOutput() {
  std::lock_guard lock(mu_);
  return std::exchange(buffer_, std::string());
}

std::vector<std::string> BackgroundProcess::DrainLines(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Lines that are already there are taken even past the deadline. While the program runs, the
    // loop lasts until a wait brings no line; once its output has ended, it returns without
    // waiting.
    auto line = ReadLine(std::max(left, std::chrono::milliseconds(1)));
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

bool BackgroundProcess::Ended() {
  if (stopped_ || pid_ <= 0) return true;
  int status = 0;
  // Returns 0 while the program runs. A success reaps it, after which pid_ may be reused, so
  // stopped_ keeps later calls from waiting for it or signalling it.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  stopped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Drains what the pipe still holds, so after a true result the buffer has the output written
  // before the end.
  StopReader();
  return true;
}

int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Ended()) {
    // A program that overstays is terminated, and the status of that end is returned.
    if (std::chrono::steady_clock::now() >= deadline) return Stop();
    usleep(10000);
  }
  return status_;
}

int BackgroundProcess::Stop() {
  if (stopped_ || pid_ <= 0) return status_;
  stopped_ = true;
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows 100 * 20 ms = 2 s for an orderly end after SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    usleep(20000);
  }
  // A negative status_ means that the loop did not reap the program. SIGKILL cannot be caught, so
  // the blocking waitpid that follows will return, and the status becomes 128 + 9 = 137.
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
  }
  StopReader();
  return status_;
}

}  // namespace bridge::testing
