/*
 * Opens a tunnel through an HTTP proxy with a CONNECT request. The dialer first reaches the proxy
 * through the dialer it was given, then ConnectThrough writes the request and reads until the
 * response head is complete, fails to parse or the connection ends. Parsing starts over on all
 * bytes so far after each read, so the parser keeps no state. On status 200 the connection is
 * handed on together with the bytes that followed the head; other outcomes close it.
 */
#include "util/net/http_connect_dialer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "util/net/hostport.hpp"
#include "util/net/idna.hpp"
#include "util/net/prefix_conn.hpp"
#include "util/text/text.hpp"

namespace bridge::util::http_connect {

namespace asio = boost::asio;
using util::Error;

namespace {

// Characters a Host header may hold.
bool ValidHostHeader(std::string_view host) {
  // Line breaks and spaces are not in the set, so an address cannot add lines to the request head.
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Exactly eight characters, as in "HTTP/1.1". The length is tested first, so the index accesses
// stay in range.
bool ValidVersion(std::string_view proto) {
  return proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && proto[5] >= '0' && proto[5] <= '9' &&
         proto[6] == '.' && proto[7] >= '0' && proto[7] <= '9';
}

}  // namespace

ConnectRequest BuildConnectRequest(std::string_view address) {
  util::HostPort hp = util::SplitHostPort(address);
  // An address that does not split, such as a bare "example.com", is used whole as the host and
  // goes out without a port.
  std::string host = hp.error ? std::string(address) : hp.host;
  auto ascii = util::ToAsciiHost(host);
  if (!ascii)
    return {{}, Error::Text(fmt::format("http: invalid Host header {}", util::Quote(address)))};
  // Joining puts the brackets back around an IPv6 host, which splitting took off.
  std::string authority = hp.error ? *ascii : util::JoinHostPort(*ascii, hp.port);
  if (authority.empty() || !ValidHostHeader(authority)) {
    return {{}, Error::Text(fmt::format("http: invalid Host header {}", util::Quote(address)))};
  }
  return {fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n\r\n", authority,
                      kConnectUserAgent),
          {}};
}

ConnectResponse ParseConnectResponse(std::string_view data) {
  ConnectResponse r;
  std::size_t end = data.find("\r\n\r\n");
  std::size_t end_size = 4;
  std::size_t lf = data.find("\n\n");
  // The head ends at whichever blank line comes first, since lines may end in a bare "\n". In
  // "HTTP/1.1 200 OK\n\nabc" the end is 15 and its size 2, so the tunnel bytes start at 17.
  if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
    end = lf;
    end_size = 2;
  }
  if (end == std::string_view::npos) {
    // Neither complete nor an error means that more bytes are needed. The limit stops a proxy that
    // never ends its head from growing the buffer without bound.
    if (data.size() > kMaxResponseHead) r.error = Error::Text("proxy response head too large");
    return r;
  }
  std::string_view head = data.substr(0, end);
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    r.error = Error::Text(fmt::format("malformed HTTP response {}", util::Quote(line)));
    return r;
  }
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ')
    status.remove_prefix(1);
  // The reason text is optional: with "HTTP/1.1 200" no space is found and the code is the whole
  // rest of the line.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    r.error = Error::Text(fmt::format("malformed HTTP status code {}", util::Quote(code)));
    return r;
  }
  if (!ValidVersion(proto)) {
    r.error = Error::Text(fmt::format("malformed HTTP version {}", util::Quote(proto)));
    return r;
  }
  // Header lines must be "name: value"; their content is not used.
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view field = rest.substr(0, nl);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    // A line that starts with a space or tab continues the one before it, so it needs no colon.
    if (!field.empty() && field.front() != ' ' && field.front() != '\t' &&
        field.find(':') == std::string_view::npos) {
      r.error = Error::Text(fmt::format("malformed MIME header line: {}", field));
      return r;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  r.complete = true;
  // Offset of the first byte after the blank line, where the tunnel's data begins.
  r.head_size = end + end_size;
  // The three characters were checked to be digits above: "407" gives 400 + 0 + 7.
  r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Holds the code along with the reason, such as "407 Proxy Authentication Required", for the
  // error of a refused tunnel.
  r.status_text = std::string(status);
  return r;
}

asio::awaitable<util::DialResult> httpProxyDialer::Dial(asio::any_io_executor executor,
                                                        std::string network, std::string address) {
  // The proxy's own address is dialed here; the target address is only named in the request. A
  // failure to reach the proxy is returned unchanged, before any request is sent.
  util::DialResult proxy = co_await dialer_->Dial(executor, network, url_.host_and_port);
  if (proxy.error) co_return proxy;
  co_return co_await ConnectThrough(proxy.conn, std::move(address), settings_);
}

asio::awaitable<util::DialResult> ConnectThrough(util::ConnPtr conn, std::string address,
                                                 HttpProxyDialerSettings settings) {
  // Failures after this point go through here, so the caller gets a null connection and has
  // nothing to close.
  auto fail = [&](Error e) {
    conn->Close();
    return util::DialResult{nullptr, std::move(e)};
  };
  using Clock = std::chrono::steady_clock;
  conn->SetWriteDeadline(Clock::now() + settings.write_timeout);
  ConnectRequest request = BuildConnectRequest(address);
  if (request.error) co_return fail(request.error);
  util::IoResult w = co_await conn->Write(asio::buffer(request.bytes));
  if (w.ec) co_return fail(Error(w.ec));
  // Set once before the loop, so the time covers the whole response head: a proxy that sends it in
  // small pieces gains no extra time.
  conn->SetReadDeadline(Clock::now() + settings.read_timeout);
  std::string data;
  char buf[4096];
  ConnectResponse response;
  for (;;) {
    util::IoResult r = co_await conn->Read(asio::buffer(buf));
    // Bytes that arrive together with an error are parsed before the error is looked at, so a head
    // completed by the last read still counts.
    data.append(buf, r.n);
    response = ParseConnectResponse(data);
    if (response.error) co_return fail(response.error);
    if (response.complete) break;
    if (r.ec) {
      co_return fail(r.ec == asio::error::eof ? Error(r.ec, "unexpected EOF") : Error(r.ec));
    }
  }
  // Only 200 opens the tunnel; other 2xx codes are refused as well.
  if (response.status != 200) {
    co_return fail(
        Error::Text(fmt::format("server returned bad status: {}", response.status_text)));
  }
  // Both deadlines were meant for the handshake. Left in place, they would cut off the tunnel once
  // they passed.
  conn->SetReadDeadline(util::kNoDeadline);
  conn->SetWriteDeadline(util::kNoDeadline);
  // Tunnel bytes that came with the head are handed on first.
  co_return util::DialResult{util::WithPrefix(conn, data.substr(response.head_size)), {}};
}

// Call this before the first dial, as it changes the table that dials read. It adds "http" only;
// an "https" proxy URL still needs a registration of its own.
void RegisterHttpProxyDialer(util::ProxyDialers& dialers) {
  log::Process().Info("Registering HTTP proxy dialer");
  dialers.Register("http", [](const util::ProxyUrl& url, std::shared_ptr<util::Dialer> forward) {
    return std::make_shared<httpProxyDialer>(url, std::move(forward));
  });
}

}  // namespace bridge::util::http_connect
