/*
 * Checks in order whether the bridge endpoint and the application can be reached, and hands the
 * results as text to the caller's output function. CheckConnectivity looks up and connects to the
 * bridge, then either sends a GET through the configured application proxy or connects to the
 * application directly. A failed lookup or connect prints a hint and the run goes on, whereas an
 * address or URL that cannot be used ends it. The network helpers block the calling thread, and
 * each has its own io_context.
 */
#include "client_check/checker.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "proxyserver/transport.hpp"
#include "util/net/conn_stream.hpp"
#include "util/net/hostport.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/tls_conn.hpp"
#include "util/net/uri.hpp"
#include "util/text/text.hpp"

namespace bridge::client_check {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using util::Error;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

void Info(const Output& out, std::string_view text) {
  out(fmt::format("\n\u2139\uFE0F  {}\n", text));
}
void Failure(const Output& out, std::string_view text) {
  out(fmt::format("\U0001F6D1 {}\n", text));
}
void Success(const Output& out, std::string_view text) {
  out(fmt::format("\U0001F44D {}\n", text));
}
void Hint(const Output& out, const std::string& key) {
  out(fmt::format("\u2049\uFE0F {}\n", Hints().at(key)));
}
void Rule(const Output& out) {
  out(std::string(55, '-') + "\n");
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Judges by the text alone, with no name lookup: apart from localhost, a host name does not parse
// as an address and gives false. Brackets come off because make_address does not accept them.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

// Whether one exclusion list excludes `host`; a malformed pattern ends the list's examination.
bool Excluded(std::string_view list, const std::string& host) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry(TrimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (IsLoopbackHost(host)) return true;
      continue;
    }
    auto direct = ShellMatch(entry, host);
    if (!direct) return false;
    if (*direct) return true;
    // An entry also covers its subdomains: example.com is tried again as *.example.com, which
    // takes api.example.com but not badexample.com, as the dot must match. An entry that starts
    // with a star is not widened.
    if (entry.front() != '*') {
      std::string suffix = entry.front() == '.' ? "*" + entry : "*." + entry;
      auto sub = ShellMatch(suffix, host);
      if (!sub) return false;
      if (*sub) return true;
    }
  }
  return false;
}

// Runs `task` for at most `limit`; false when the limit ended it. Every wait in the task honours
// cancellation, so the race ends the task at once and nothing is left running.
bool RunWithin(asio::io_context& io, std::function<asio::awaitable<void>()> task,
               std::chrono::nanoseconds limit) {
  // The coroutine reaches these locals by reference through the lambda object, so all of them must
  // outlive it. They do, because io.run() returns after the coroutine has ended.
  bool finished = false;
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(
        co_await asio::this_coro::executor,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    // The first side to complete without an exception cancels the other, and this coroutine
    // resumes once both have ended. Index 0 means the task came first, even if it failed, so a
    // task records its own errors.
    auto winner = co_await (task() || timer.async_wait(kUseTuple));
    finished = winner.index() == 0;
  };
  asio::co_spawn(asio::make_strand(io), race(), asio::detached);
  // Needs an io_context that has not run before: run() leaves it stopped once the work is done,
  // and a second call without a restart would return at once.
  io.run();
  return finished;
}

// The status stays 0 unless a response head arrived. CheckConnectivity goes by the error alone, so
// a 404 still counts as a successful request.
struct GetOutcome {
  int status = 0;
  Error error;
};

// A GET of `url` through the proxy at `proxy`, bounded by `timeout`.
GetOutcome GetThroughProxy(const boost::urls::url_view& url, const util::ProxyUrl& proxy,
                           std::chrono::nanoseconds timeout) {
  GetOutcome outcome;
  asio::io_context io;
  proxyserver::Transport transport(
      io,
      [](asio::any_io_executor ex, std::string network,
         std::string address) -> asio::awaitable<util::DialResult> {
        util::DirectDialer direct;
        co_return co_await direct.Dial(ex, std::move(network), std::move(address));
      },
      util::MakeClientTlsContext());
  proxyserver::Route route;
  route.scheme = util::AsciiLower(url.scheme());
  route.host = url.host_address();
  route.port =
      url.port().empty() ? (route.scheme == "https" ? "443" : "80") : std::string(url.port());
  route.proxy = proxy;
  std::string target;
  // A proxy that forwards plain HTTP needs the whole URL in the request line. An https target gets
  // path and query alone, such as /x?y=1, with a slash for an empty path because a request target
  // cannot be empty.
  if (route.scheme == "http") {
    target = std::string(url.buffer());
  } else {
    target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
  }
  std::string host_header(url.encoded_host_and_port());
  auto exchange = [&]() -> asio::awaitable<void> {
    proxyserver::Transport::Acquired lease = co_await transport.Acquire(route);
    if (lease.error) {
      outcome.error = lease.error;
      co_return;
    }
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tandrel-bridge-check\r\n"
        "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
        target, host_header);
    util::IoResult w = co_await lease.lease->conn->Write(asio::buffer(request));
    if (w.ec) {
      outcome.error = Error(w.ec);
      co_return;
    }
    http::response_parser<http::empty_body> parser;
    util::ConnStream stream(lease.lease->conn);
    auto [ec, n] = co_await http::async_read_header(stream, lease.lease->buffer, parser, kUseTuple);
    if (ec) {
      outcome.error = Error(ec);
    } else {
      outcome.status = parser.get().result_int();
    }
    lease.lease->conn->Close();
  };
  if (!RunWithin(io, exchange, timeout)) {
    // Replaces an error that the cancelled exchange may have stored on its way out, so the report
    // names the timeout.
    outcome.error =
        Error(asio::error::timed_out,
              fmt::format("Get {}: request timed out after {}", util::Quote(url.buffer()),
                          util::FormatDuration(timeout.count())));
  }
  return outcome;
}

}  // namespace

const std::map<std::string, std::string>& Hints() {
  static const std::map<std::string, std::string> hints = {
      {"tandrelConnectivity",
       "Cannot connect to Tandrel are you using a proxy?\nThe bridge client supports socks 5 proxy "
       "to connect to Tandrel.\nTo specify a socks proxy use the --outbound-socks-proxy flag in "
       "the "
       "bridge client.\n"},
      {"sutConnectivity",
       "Cannot connect to the SUT are you using a proxy?\nThe bridge client supports http proxy to "
       "connect to the SUT.\nTo specify an http proxy use the --application-http-proxy flag in the "
       "bridge client.\n"},
  };
  return hints;
}

// Walks pattern and text together and remembers the last star; on a mismatch that star takes one
// more character and matching resumes behind it. Example: *.b against a.c.b fits the dot at index
// 1, fails on c, moves the star on, fits the dot at index 3 and gives true. Neither a star nor a
// question mark takes a slash, and the pattern has to cover the whole text.
std::optional<bool> ShellMatch(std::string_view pattern, std::string_view text) {
  // Backtracking over the last '*' keeps this linear in practice.
  std::size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  // Tests c against the class that opens at pi and moves pi behind the closing bracket, even on a
  // mismatch. The caller passes a copy, so p stays in place for backtracking.
  auto match_class = [&](std::size_t& pi, char c) -> std::optional<bool> {
    std::size_t i = pi + 1;
    bool negate = i < pattern.size() && (pattern[i] == '^' || pattern[i] == '!');
    if (negate) ++i;
    bool matched = false;
    bool first = true;
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
      first = false;
      char lo = pattern[i];
      if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
      char hi = lo;
      // A dash makes a range unless it is the last member: [a-c] accepts a to c, while [a-]
      // accepts a or the dash. Either end may be escaped, and i stops on the last character used
      // so that the increment below steps past it.
      if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
        hi = pattern[i + 2];
        if (hi == '\\' && i + 3 < pattern.size()) hi = pattern[++i + 2];
        i += 2;
      }
      if (lo <= c && c <= hi) matched = true;
      ++i;
    }
    if (i >= pattern.size()) return std::nullopt;  // no closing bracket
    pi = i + 1;
    return matched != negate;
  };
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?' && text[t] != '/') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t next = p;
        auto m = match_class(next, text[t]);
        if (!m) return std::nullopt;
        if (*m) {
          p = next;
          ++t;
          continue;
        }
      } else {
        char want = pc;
        std::size_t step = 1;
        if (pc == '\\') {
          if (p + 1 >= pattern.size()) return std::nullopt;
          want = pattern[p + 1];
          step = 2;
        }
        if (want == text[t]) {
          p += step;
          ++t;
          continue;
        }
      }
    }
    // Also reached when the pattern is used up but text is left. The star cannot grow across a
    // slash, so the match fails there.
    if (star_p != std::string_view::npos && text[star_t] != '/') {
      p = star_p + 1;
      t = ++star_t;
      continue;
    }
    // Check the rest of the pattern for malformed classes before answering.
    for (std::size_t i = p; i < pattern.size(); ++i) {
      if (pattern[i] == '[' && pattern.find(']', i + 1) == std::string_view::npos)
        return std::nullopt;
    }
    return false;
  }
  // The text is used up, so the rest of the pattern can match only if it is all stars: a** matches
  // a.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  if (p < pattern.size()) {
    // A text that is too short does not hide a bad pattern: a[ against a gives nothing, not false.
    for (std::size_t i = p; i < pattern.size(); ++i) {
      if (pattern[i] == '[' && pattern.find(']', i + 1) == std::string_view::npos)
        return std::nullopt;
    }
    return false;
  }
  return true;
}

// Takes the first usable value of HTTP_PROXY and http_proxy, passing over one that is blank, does
// not parse or has a bad port. An empty getenv function would throw when called.
std::optional<SystemProxy> DiscoverSystemProxy(
    const std::string& target_url,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::string with_scheme =
      target_url.find("://") == std::string::npos ? "http://" + target_url : target_url;
  auto target = util::ParseUri(with_scheme);
  std::string host = target ? std::string(target->host_address()) : std::string();
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    auto raw = getenv(variable);
    if (!raw) continue;
    std::string value(TrimBlanks(*raw));
    if (value.empty()) continue;
    std::string candidate = value.find("://") == std::string::npos ? "http://" + value : value;
    auto parsed = util::ParseUri(candidate);
    if (!parsed || parsed->host_address().empty()) continue;
    // 8443 applies where the value names no port. A negative result has to be refused before the
    // cast to uint16_t, which would turn -1 into 65535.
    int port = parsed->port().empty() ? 8443 : util::ParsePort(parsed->port());
    if (port < 0) continue;
    bool excluded = false;
    // A match in either list excludes the target. The test does not depend on the proxy value, so
    // it then rules out both variables.
    for (const char* exclusion : {"NO_PROXY", "no_proxy"}) {
      auto list = getenv(exclusion);
      if (list && !list->empty() && Excluded(*list, host)) excluded = true;
    }
    if (excluded) continue;
    return SystemProxy{std::string(parsed->host_address()), static_cast<std::uint16_t>(port)};
  }
  return std::nullopt;
}

// Resolves synchronously, so the io_context is not run and no timeout set here applies. The empty
// service asks for addresses alone, and the first of several is reported.
void checkHostname(const std::string& host, const std::string& hint_key, const Output& out) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    Failure(out, "Could not get IPs for " + host);
    Hint(out, hint_key);
    return;
  }
  Success(out, "Found IP for " + host + " => " + results.begin()->endpoint().address().to_string());
}

// Opens a connection and closes it without sending anything. A dial error and a timeout are
// reported alike, since both leave connected false.
void checkConnect(const std::string& host, const std::string& port, const std::string& hint_key,
                  const Output& out, std::chrono::nanoseconds timeout) {
  asio::io_context io;
  bool connected = false;
  auto attempt = [&]() -> asio::awaitable<void> {
    util::DirectDialer direct;
    util::DialResult r = co_await direct.Dial(co_await asio::this_coro::executor, "tcp",
                                              util::JoinHostPort(host, port));
    if (r.conn) {
      connected = true;
      r.conn->Close();
    }
  };
  RunWithin(io, attempt, timeout);
  if (!connected) {
    Failure(out, "Could not connect to " + host + " on port " + port);
    Hint(out, hint_key);
    return;
  }
  Success(out, "Connected to " + host + " on port " + port);
}

void CheckConnectivity(const config::ClientOptions& options, const std::string& sut_url,
                       const Output& out, CheckSettings settings) {
  auto getenv = settings.getenv ? settings.getenv
                                : [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  out("Tandrel Connectivity Checker\n");
  Rule(out);
  util::HostPort bridge = util::SplitHostPort(options.TandrelBridgeEndpoint);
  if (bridge.error) {
    Info(out, fmt::format("Invalid bridge server address: {}", bridge.error.message()));
    return;
  }
  Info(out, "Checking DNS Resolution to Tandrel");
  checkHostname(bridge.host, "tandrelConnectivity", out);
  Rule(out);
  Info(out, "Checking Connectivity to Tandrel");
  checkConnect(bridge.host, bridge.port, "tandrelConnectivity", out, settings.connect_timeout);

  // With an application proxy configured, this branch returns at its end, so neither the direct
  // connect nor the system proxy notice follows.
  if (!options.ApplicationHttpProxy.empty()) {
    Rule(out);
    Info(out, "Checking connectivity to the proxy server");
    util::HostPort proxy = util::SplitHostPort(options.ApplicationHttpProxy);
    if (proxy.error) {
      Info(out, "Invalid URL for application; must be in the form http[s]://hostname[:port]/");
      return;
    }
    checkConnect(proxy.host, proxy.port, "sutConnectivity", out, settings.connect_timeout);
    util::ParsedProxyUrl proxy_url = util::ParseProxyUrl("http://" + options.ApplicationHttpProxy);
    if (proxy_url.error) {
      Failure(out, fmt::format("Invalid proxy configuration {}, it should be in the form host:port",
                               options.ApplicationHttpProxy));
      return;
    }
    auto sut = util::ParseUriReference(sut_url);
    if (!sut) {
      Failure(out, fmt::format("Couldn't create request to {}: parse {}: {}", sut_url,
                               util::Quote(sut_url), sut.error().message()));
      return;
    }
    std::string scheme = util::AsciiLower(sut->scheme());
    // GetThroughProxy relies on this test, as it gives port 80 to whatever is not https.
    if (scheme != "http" && scheme != "https") {
      Failure(out, fmt::format("Failed to make request to SUT through proxy: Get {}: unsupported "
                               "protocol scheme {}",
                               util::Quote(sut_url), util::Quote(scheme)));
      return;
    }
    GetOutcome got = GetThroughProxy(*sut, proxy_url.url, settings.request_timeout);
    if (got.error) {
      Failure(out,
              fmt::format("Failed to make request to SUT through proxy: {}", got.error.message()));
    } else {
      Success(out, fmt::format("Successfully sent request to URL {}", sut_url));
    }
    return;
  }

  Rule(out);
  Info(out, fmt::format("Checking connectivity to the SUT at {}", sut_url));
  auto sut = util::ParseUriReference(sut_url);
  if (!sut) {
    Failure(out, "Invalid URL for application; must be in the form http[s]://hostname[:port]/");
    return;
  }
  std::string scheme = util::AsciiLower(sut->scheme());
  std::string port(sut->port());
  // The scheme matters only for a missing port: with an explicit one, a URL of another scheme
  // still goes on to the connect check.
  if (port.empty()) {
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      Failure(out, "Invalid URL for the application under test");
      return;
    }
  }
  checkConnect(sut->host_address(), port, "sutConnectivity", out, settings.connect_timeout);
  // A notice only: the check above connected directly, whatever proxy the environment names.
  if (auto proxy = DiscoverSystemProxy(sut_url, getenv)) {
    Info(out,
         fmt::format(
             "Your operating system appears to be configured to use the proxy server {}:{} for {}",
             proxy->host, proxy->port, sut_url));
  }
}

}  // namespace bridge::client_check
