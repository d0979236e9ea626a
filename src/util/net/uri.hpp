// URL parsing for outside input. Boost.URL 1.81 asserts (and without assertions goes on with a
// wrong segment count) on a scheme followed by a blank, or by nothing but "?" or "#"; such texts
// are refused before it sees them. Neither is a URL anyone can mean.
#pragma once

#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace bridge::util {

bool OnlyUriCharacters(std::string_view text);
boost::urls::result<boost::urls::url_view> ParseUri(std::string_view text);
boost::urls::result<boost::urls::url_view> ParseUriReference(std::string_view text);

}  // namespace bridge::util
