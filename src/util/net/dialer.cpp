#include "util/net/dialer.hpp"

#include <cctype>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "util/net/hostport.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/socks5.hpp"
#include "util/net/uri.hpp"
#include "util/text/text.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// System error texts the way Go writes them: lower case.
std::string SyscallText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A name lookup that honours cancellation. The resolver runs getaddrinfo on a thread of its own,
// which nothing can stop: a cancelled lookup completes at once and its late answer is dropped.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  using Results = tcp::resolver::results_type;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Results)>;

  explicit Lookup(const asio::any_io_executor& ex) : resolver_(ex) {}

  void Start(Handler handler, asio::any_io_executor executor, asio::cancellation_slot slot,
             const std::string& host, const std::string& port) {
    handler_.emplace(std::move(handler));
    executor_ = std::move(executor);
    slot_ = slot;
    auto self = shared_from_this();
    if (slot_.is_connected()) {
      slot_.assign(
          [self](asio::cancellation_type) { self->Complete(asio::error::operation_aborted, {}); });
    }
    resolver_.async_resolve(host, port, [self](boost::system::error_code ec, Results results) {
      self->Complete(ec, std::move(results));
    });
  }

 private:
  void Complete(boost::system::error_code ec, Results results) {
    if (!handler_) return;
    if (slot_.is_connected()) slot_.clear();
    Handler h(std::move(*handler_));
    handler_.reset();
    asio::post(executor_, [h = std::move(h), ec, results = std::move(results)]() mutable {
      std::move(h)(ec, std::move(results));
    });
  }

  tcp::resolver resolver_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
};

asio::awaitable<std::tuple<boost::system::error_code, Lookup::Results>> Resolve(
    asio::any_io_executor executor, const std::string& host, const std::string& port) {
  auto lookup = std::make_shared<Lookup>(executor);
  co_return co_await asio::async_initiate<decltype(kUseTuple),
                                          void(boost::system::error_code, Lookup::Results)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        lookup->Start(Lookup::Handler(std::move(handler)), std::move(ex), slot, host, port);
      },
      kUseTuple);
}

std::map<std::string, DialerFactory>& SchemeTable() {
  static std::map<std::string, DialerFactory> table;
  return table;
}

}  // namespace

asio::awaitable<DialResult> DirectDialer::Dial(asio::any_io_executor executor, std::string network,
                                               std::string address) {
  HostPort hp = SplitHostPort(address);
  if (hp.error) co_return DialResult{nullptr, hp.error.Wrap("dial " + network)};
  // No host means this machine, as Go's dialer takes ":80".
  if (hp.host.empty()) hp.host = "localhost";
  auto [rec, endpoints] = co_await Resolve(executor, hp.host, hp.port);
  if (rec) {
    std::string why =
        rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again
            ? "no such host"
            : SyscallText(rec);
    co_return DialResult{nullptr,
                         Error(rec, fmt::format("dial {}: lookup {}: {}", network, hp.host, why))};
  }
  tcp::socket socket(executor);
  boost::system::error_code last;
  std::string tried;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kUseTuple);
    if (!cec) co_return DialResult{MakeTcpConn(std::move(socket)), {}};
    last = cec;
    tried = FormatEndpoint(entry.endpoint());
  }
  if (!last) last = asio::error::host_not_found;
  co_return DialResult{nullptr, Error(last, fmt::format("dial {} {}: connect: {}", network, tried,
                                                        SyscallText(last)))};
}

ParsedProxyUrl ParseProxyUrl(std::string_view text) {
  auto parsed = util::ParseUri(text);
  if (!parsed) {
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
    url.has_password = u.has_password();
    url.password = u.password();
  }
  return {std::move(url), {}};
}

void RegisterDialerType(const std::string& scheme, DialerFactory factory) {
  SchemeTable()[AsciiLower(scheme)] = std::move(factory);
}

asio::awaitable<DialResult> DialWithProxy(asio::any_io_executor executor, std::string address,
                                          std::string proxy_url) {
  auto direct = std::make_shared<DirectDialer>();
  if (proxy_url.empty()) co_return co_await direct->Dial(executor, "tcp", address);
  ParsedProxyUrl parsed = ParseProxyUrl(proxy_url);
  if (parsed.error) co_return DialResult{nullptr, parsed.error};
  const ProxyUrl& url = parsed.url;
  std::shared_ptr<Dialer> dialer;
  if (url.scheme == "socks5" || url.scheme == "socks5h") {
    std::optional<socks5::Credentials> credentials;
    if (url.has_user) credentials = socks5::Credentials{url.user, url.password};
    std::string port = url.port.empty() ? "1080" : url.port;
    dialer = std::make_shared<socks5::Socks5Dialer>(JoinHostPort(url.host, port),
                                                    std::move(credentials), direct);
  } else if (auto it = SchemeTable().find(url.scheme); it != SchemeTable().end()) {
    dialer = it->second(url, direct);
  } else {
    co_return DialResult{nullptr, Error::Text("proxy: unknown scheme: " + url.scheme)};
  }
  co_return co_await dialer->Dial(executor, "tcp", address);
}

}  // namespace bridge::util
