// "host:port" texts the way the service's Go peers split and join them.
#pragma once

#include <string>
#include <string_view>

#include "util/error/error.hpp"

namespace bridge::util {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  Error error;  // "address %s: missing port in address" and the like
};
HostPort SplitHostPort(std::string_view hostport);
// Brackets a host that holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535; -1 when the text is not one.
int ParsePort(std::string_view port);

}  // namespace bridge::util
