/*
 * Turns an address into a connection, either directly or through a proxy. The direct path splits
 * the address, looks the host up and tries the endpoints in turn until one connects; its errors
 * carry both a code and a Go-style text. The proxy path parses the URL, picks a dialer by scheme
 * and gives it a direct dialer for reaching the proxy itself. Extra schemes sit in a table that
 * dials only read, so it has to be filled beforehand.
 */
#include "util/net/dialer.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "util/net/hostport.hpp"
#include "util/net/lookup.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/socks5.hpp"
#include "util/net/uri.hpp"
#include "util/text/text.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// With this token a failed operation hands back its error code as a value instead of throwing, so
// the connect loop can go on to the next address.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// System error texts the way Go writes them: lower case.
std::string SyscallText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // "Connection refused" becomes "connection refused". The cast to unsigned char is needed because
  // std::tolower is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

asio::awaitable<DialResult> DirectDialer::Dial(asio::any_io_executor executor, std::string network,
                                               std::string address) {
  HostPort hp = SplitHostPort(address);
  if (hp.error) co_return DialResult{nullptr, hp.error.Wrap("dial " + network)};
  // No host means this machine, as Go's dialer takes ":80".
  if (hp.host.empty()) hp.host = "localhost";
  // A number past 65535 would wrap to another port in the system's lookup.
  if (!hp.port.empty() && hp.port.find_first_not_of("0123456789") == std::string::npos &&
      (hp.port.size() > 5 || std::stoul(hp.port) > 65535)) {
    // The length is tested before std::stoul runs, so the conversion cannot overflow: "65536" is
    // refused by its value, "000080" by its length alone. Service names such as "http" skip this
    // test and go to the lookup.
    co_return DialResult{nullptr,
                         Error(asio::error::invalid_argument,
                               fmt::format("dial {}: address {}: invalid port", network, hp.port))};
  }
  // Address literals are taken as they are; names are looked up without waiting for others.
  auto [rec, endpoints] = co_await LookupHost(executor, hp.host, hp.port);
  if (rec) {
    std::string why;
    // The common lookup failures get fixed texts in Go's wording; others keep the system's text.
    // The code itself travels in the error either way, so callers can test it without reading the
    // text.
    if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again) {
      why = "no such host";
    } else if (rec == asio::error::timed_out) {
      why = "i/o timeout";
    } else {
      why = SyscallText(rec);
    }
    co_return DialResult{nullptr,
                         Error(rec, fmt::format("dial {}: lookup {}: {}", network, hp.host, why))};
  }
  tcp::socket socket(executor);
  boost::system::error_code last;
  std::string tried;
  for (const auto& endpoint : endpoints) {
    // A dialer built without a check holds an empty function, which tests false here. The check
    // runs on the looked-up address, not on the name, right before that address is tried.
    if (check_) {
      if (Error refused = check_(endpoint)) {
        co_return DialResult{nullptr, Error(refused.code(), fmt::format("dial {} {}: {}", network,
                                                                        FormatEndpoint(endpoint),
                                                                        refused.message()))};
      }
    }
    // A failed connect leaves the socket open with the protocol of that endpoint. Closing it lets
    // async_connect open it afresh, for example as IPv4 after an IPv6 address failed. In the first
    // round there is nothing to close.
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(endpoint, kUseTuple);
    if (!cec) co_return DialResult{MakeTcpConn(std::move(socket)), {}};
    // Only the latest failure is kept, so with several addresses the final error names the last
    // one tried.
    last = cec;
    tried = FormatEndpoint(endpoint);
    // A cancelled dial tries no further address.
    if (cec == asio::error::operation_aborted) break;
  }
  // An empty endpoint list skips the loop and leaves `last` unset; without this the dial would
  // return no connection and an error with a success code.
  if (!last) last = asio::error::host_not_found;
  co_return DialResult{nullptr, Error(last, fmt::format("dial {} {}: connect: {}", network, tried,
                                                        SyscallText(last)))};
}

ParsedProxyUrl ParseProxyUrl(std::string_view text) {
  auto parsed = util::ParseUri(text);
  if (!parsed) {
    // The URL may hold a password, so it passes through RedactPassword before it is put into the
    // error text.
    return {
        {},
        Error(parsed.error(), fmt::format("parse {}: invalid URL ({})", Quote(RedactPassword(text)),
                                          parsed.error().message()))};
  }
  const auto& u = *parsed;
  ProxyUrl url;
  url.text = std::string(text);
  url.scheme = AsciiLower(u.scheme());
  url.host = u.host_address();
  url.port = u.port();
  url.host_and_port = std::string(u.encoded_host_and_port());
  url.has_user = u.has_userinfo();
  if (url.has_user) {
    url.user = u.user();
    // Kept apart from the password because "u@" and "u:@" both give an empty one; only this flag
    // tells them apart.
    url.has_password = u.has_password();
    url.password = u.password();
  }
  return {std::move(url), {}};
}

// The key is lower-cased to match the scheme that ParseProxyUrl yields. A second registration of a
// scheme replaces the first, and one for socks5 or socks5h has no effect, as Dial handles those
// before it looks in the table.
void ProxyDialers::Register(const std::string& scheme, DialerFactory factory) {
  schemes_[AsciiLower(scheme)] = std::move(factory);
}

asio::awaitable<DialResult> ProxyDialers::Dial(asio::any_io_executor executor, std::string address,
                                               std::string proxy_url) const {
  auto direct = std::make_shared<DirectDialer>();
  if (proxy_url.empty()) co_return co_await direct->Dial(executor, "tcp", address);
  ParsedProxyUrl parsed = ParseProxyUrl(proxy_url);
  if (parsed.error) co_return DialResult{nullptr, parsed.error};
  const ProxyUrl& url = parsed.url;
  std::shared_ptr<Dialer> dialer;
  if (url.scheme == "socks5" || url.scheme == "socks5h") {
    std::optional<socks5::Credentials> credentials;
    // A user without a password still counts as credentials, with an empty password.
    if (url.has_user) credentials = socks5::Credentials{url.user, url.password};
    std::string port = url.port.empty() ? "1080" : url.port;
    dialer = std::make_shared<socks5::Socks5Dialer>(JoinHostPort(url.host, port),
                                                    std::move(credentials), direct);
  } else if (auto it = schemes_.find(url.scheme); it != schemes_.end()) {
    dialer = it->second(url, direct);
  } else {
    co_return DialResult{nullptr, Error::Text("proxy: unknown scheme: " + url.scheme)};
  }
  // Awaited here, not handed back unstarted: the parsed URL and the dialer live in this
  // coroutine's frame and must last until the dial ends.
  co_return co_await dialer->Dial(executor, "tcp", address);
}

}  // namespace bridge::util
