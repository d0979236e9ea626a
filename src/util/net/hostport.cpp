/*
 * Splits and joins "host:port" texts and reads port numbers. Splitting checks only the form, so
 * "host:" and ":80" pass with an empty part and the port may be any text; ParsePort does the
 * numeric check.
 */
#include "util/net/hostport.hpp"

#include <fmt/format.h>

namespace bridge::util {

HostPort SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return HostPort{{}, {}, Error::Text(fmt::format("address {}: {}", hostport, why))};
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must be followed by the last colon. "[::1]:80:1" has too many colons,
    // and "[::1]80" has no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    // `j` and `k` are where the searches for stray brackets start. For "[::1]:80" they are 1 and
    // 5, just past the pair already accepted.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1)), {}};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

int ParsePort(std::string_view port) {
  // Five digits at most keep the value below 100000, so the int cannot overflow; "65536" then
  // fails the range test at the end.
  if (port.empty() || port.size() > 5) return -1;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : -1;
}

}  // namespace bridge::util
