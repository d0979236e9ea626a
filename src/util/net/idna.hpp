#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge::util {

// A host name with every label that holds non-ASCII characters written in its IDNA ASCII form
// ("xn--" and Punycode); ASCII labels stay as they are. Nothing for invalid UTF-8.
std::optional<std::string> ToAsciiHost(std::string_view host);

}  // namespace bridge::util
