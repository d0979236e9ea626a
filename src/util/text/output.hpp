// Writing whole texts to a file descriptor, and the local date-time prefix of diagnostic lines.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace bridge::util {

// One write(2) per call unless the kernel takes less; retried on interrupts.
std::error_code WriteAll(int fd, std::string_view data);

// "2006/01/02 15:04:05" in local time, as diagnostic lines start.
std::string LocalDateTime();

}  // namespace bridge::util
