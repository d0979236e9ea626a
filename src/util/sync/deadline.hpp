// Deadlines as steady-clock instants; the zero instant means none.
#pragma once

#include <chrono>

namespace bridge::util {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline{};

inline bool Passed(SteadyTime deadline) {
  return deadline != kNoDeadline && deadline <= std::chrono::steady_clock::now();
}

}  // namespace bridge::util
