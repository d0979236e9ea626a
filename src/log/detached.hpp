// Completion handler for co_spawn'ed tasks: a task that ends with an exception is logged and
// counted, never silently dropped, and what it served is ended so that nothing else waits on it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace bridge::log {

struct Detached {
  const char* task;
  // Ends what the task served (closes its connection, ends its session) when it failed.
  std::function<void()> on_failure = {};
  void operator()(std::exception_ptr error) const;
  template <typename T>
  void operator()(std::exception_ptr error, const T&) const {
    (*this)(error);
  }
};

// Logs a task's unexpected exception as an error that names the task, and counts it.
void ReportTaskFailure(const char* task, std::exception_ptr error);

// Tasks ended by an unexpected exception since the process started.
std::uint64_t FailedTasks();

}  // namespace bridge::log
