// Runs a program to its end and collects its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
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

}  // namespace bridge::testing

namespace bridge::testing {

// A program running beside the test; its standard output is read line by line, its standard
// error goes to the test's. Stopped (SIGTERM, then SIGKILL) by its PID when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of standard output (without the newline), or nothing at end or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lines read so far plus whatever arrives within `timeout`.
  std::vector<std::string> DrainLines(std::chrono::milliseconds timeout);
  // Stops the process and returns its exit status (128 + signal when killed).
  int Stop();
  // Waits up to `timeout` for the process to end by itself, then stops it.
  int Wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool stopped_ = false;
  int status_ = -1;
};

}  // namespace bridge::testing
