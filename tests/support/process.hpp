// Runs a program to its end and collects its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bridge::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` entries are added to (or replace in) the current environment.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdin_text = "");

// The last word of a line ("listening ingress 127.0.0.1:4000" gives the address); empty for none.
std::string LastWord(const std::optional<std::string>& line);

// CPU seconds (user and system) that process `pid` has used.
double CpuSeconds(int pid);

}  // namespace bridge::testing

namespace bridge::testing {

// A program running beside the test. Its standard output (and standard error, when merged) is
// read all the time by a thread of its own, so that a program that writes more than the test
// reads never blocks on a full pipe; the test takes the lines when it wants them. Unmerged
// standard error goes to the test's. Stopped (SIGTERM, then SIGKILL) by its PID when destroyed.
class BackgroundProcess {
 public:
  enum class Stderr { Inherit, Merged };
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    Stderr stderr_to = Stderr::Inherit);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of output (without the newline), or nothing at end or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line that contains `text`, skipping the others, or nothing at end or time-out.
  std::optional<std::string> ReadLineWith(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What has arrived and was not taken as lines yet, whole (a last line may lack its newline).
  std::string TakeOutput();
  // Lines read so far plus whatever arrives within `timeout`.
  std::vector<std::string> DrainLines(std::chrono::milliseconds timeout);
  // Stops the process and returns its exit status (128 + signal when killed).
  int Stop();
  // Waits up to `timeout` for the process to end by itself, then stops it.
  int Wait(std::chrono::milliseconds timeout);
  // Whether the process has ended by itself (its status is then what Wait and Stop give).
  bool Ended();
  int pid() const { return pid_; }

 private:
  void ReadOutput();
  // Ends the reader once the process is gone, keeping what it had read.
  void StopReader();

  int pid_ = -1;
  int out_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once to end the reader
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string buffer_;  // under mu_
  bool ended_ = false;  // under mu_: no more output will come
  bool stopped_ = false;
  int status_ = -1;
};

}  // namespace bridge::testing
