// Completion handler for co_spawn'ed tasks: a task that ends with an exception is logged, never
// silently dropped.
#pragma once

#include <exception>

namespace bridge::log {

struct Detached {
  const char* task;
  void operator()(std::exception_ptr error) const;
  template <typename T>
  void operator()(std::exception_ptr error, const T&) const {
    (*this)(error);
  }
};

}  // namespace bridge::log
