// Outbound connections: direct TCP, or through a proxy named by a URL (socks5, socks5h, and the
// schemes that the owner of a ProxyDialers table adds, such as http for CONNECT tunnels).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error/error.hpp"
#include "util/net/conn.hpp"

namespace bridge::util {

struct DialResult {
  ConnPtr conn;
  Error error;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `address` ("host:port"), run on `executor` (give it a strand).
  virtual boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor,
                                                  std::string network, std::string address) = 0;
};

// TCP through the asynchronous resolver. A refusal reads "dial tcp A: connect: connection
// refused", which the connection manager's back-off looks for.
class DirectDialer : public Dialer {
 public:
  // Decides on each address before it is tried; an error ends the dial with "dial tcp A: "
  // and its text, and no further address is tried.
  using EndpointCheck = std::function<Error(const boost::asio::ip::tcp::endpoint&)>;
  DirectDialer() = default;
  explicit DirectDialer(EndpointCheck check) : check_(std::move(check)) {}
  boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor,
                                          std::string network, std::string address) override;

 private:
  EndpointCheck check_;
};

struct ProxyUrl {
  std::string text;           // as given
  std::string scheme;         // lower case
  std::string host;           // without brackets
  std::string port;           // empty when the URL has none
  std::string host_and_port;  // as written in the URL
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
};
struct ParsedProxyUrl {
  ProxyUrl url;
  Error error;
};
ParsedProxyUrl ParseProxyUrl(std::string_view text);

// Builds the dialer of a scheme from its URL and the dialer that reaches the proxy itself.
using DialerFactory =
    std::function<std::shared_ptr<Dialer>(const ProxyUrl& url, std::shared_ptr<Dialer> forward)>;
// The proxy schemes that outbound dials can go through: socks5 and socks5h always, others (such
// as http for CONNECT tunnels) added by the table's owner at start-up, before its first dial.
class ProxyDialers {
 public:
  void Register(const std::string& scheme, DialerFactory factory);
  // Direct TCP when `proxy_url` is empty, otherwise through the proxy it names. The table must
  // outlive the dial.
  boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor,
                                          std::string address, std::string proxy_url) const;

 private:
  std::map<std::string, DialerFactory> schemes_;  // by lower-case scheme
};

}  // namespace bridge::util
