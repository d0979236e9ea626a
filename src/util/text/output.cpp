/*
 * Writes until the descriptor has taken all bytes or fails, and formats the current local time.
 */
#include "util/text/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace bridge::util {

std::error_code WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A short write leaves the rest for the next turn. After an error, part of the data may
    // already be written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace bridge::util
