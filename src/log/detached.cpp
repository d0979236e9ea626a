#include "log/detached.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/multiple_exceptions.hpp>

#include "log/logger.hpp"

namespace bridge::log {

namespace {
std::atomic<std::uint64_t> failed_tasks{0};
}  // namespace

void ReportTaskFailure(const char* task, std::exception_ptr error) {
  failed_tasks.fetch_add(1, std::memory_order_relaxed);
  // Branches of one task that fail together (a cancelled sibling may throw as well) arrive as
  // one exception: the first of them names the cause.
  for (int depth = 0; depth < 8; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::asio::multiple_exceptions& e) {
      if (!e.first_exception()) break;
      error = e.first_exception();
      continue;
    } catch (...) {
    }
    break;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Process().Error("Task {} ended with an unexpected exception: {}", task, e.what());
  } catch (...) {
    Process().Error("Task {} ended with an unexpected exception", task);
  }
}

std::uint64_t FailedTasks() {
  return failed_tasks.load(std::memory_order_relaxed);
}

void Detached::operator()(std::exception_ptr error) const {
  if (!error) return;
  ReportTaskFailure(task, error);
  if (on_failure) on_failure();
}

}  // namespace bridge::log
