#include "util/net/uri.hpp"

#include <boost/url/grammar/error.hpp>

namespace bridge::util {

bool OnlyUriCharacters(std::string_view text) {
  static constexpr std::string_view kOther = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kOther.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

namespace {
bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// A scheme without an authority ("scheme:" not followed by "//") trips the parser when the
// path after it starts with "?", "#", "[" or "]", or holds a bracket anywhere; none of these
// is a URL we could use, so they are refused here.
bool Troublesome(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return false;  // no scheme: a relative reference
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") return false;
  if (rest.find_first_of("[]") != std::string_view::npos) return true;
  return !rest.empty() && (rest[0] == '?' || rest[0] == '#');
}
}  // namespace

boost::urls::result<boost::urls::url_view> ParseUri(std::string_view text) {
  if (!OnlyUriCharacters(text) || Troublesome(text)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_uri(text);
}

boost::urls::result<boost::urls::url_view> ParseUriReference(std::string_view text) {
  if (!OnlyUriCharacters(text) || Troublesome(text)) return boost::urls::grammar::error::invalid;
  return boost::urls::parse_uri_reference(text);
}

}  // namespace bridge::util
