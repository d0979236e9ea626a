#include "log/detached.hpp"

#include <exception>

#include "log/logger.hpp"

namespace bridge::log {

void Detached::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Process().Error("Task {} ended with an unexpected exception: {}", task, e.what());
  } catch (...) {
    Process().Error("Task {} ended with an unexpected exception", task);
  }
}

}  // namespace bridge::log
