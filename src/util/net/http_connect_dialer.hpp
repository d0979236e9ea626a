// The bridge's outbound dial through an HTTP proxy: a tunnel asked for with CONNECT; registered
// for the "http" scheme at start-up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/net/dialer.hpp"

namespace bridge::util::http_connect {

struct HttpProxyDialerSettings {
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
};

inline constexpr std::string_view kConnectUserAgent = "tandrel-bridge";

class httpProxyDialer : public util::Dialer {
 public:
  httpProxyDialer(util::ProxyUrl url, std::shared_ptr<util::Dialer> dialer,
                  HttpProxyDialerSettings settings = {})
      : dialer_(std::move(dialer)), url_(std::move(url)), settings_(settings) {}
  boost::asio::awaitable<util::DialResult> Dial(boost::asio::any_io_executor executor,
                                                std::string network, std::string address) override;

 private:
  std::shared_ptr<util::Dialer> dialer_;  // reaches the proxy itself
  util::ProxyUrl url_;                    // only its host-and-port text is used
  HttpProxyDialerSettings settings_;
};

// The CONNECT request for `address` (IDNA for non-ASCII names); fails for an address that is
// not a valid authority.
struct ConnectRequest {
  std::string bytes;
  util::Error error;
};
ConnectRequest BuildConnectRequest(std::string_view address);

// The proxy's answer as it arrives: complete once the head has ended.
struct ConnectResponse {
  bool complete = false;
  std::size_t head_size = 0;  // bytes of the head; what follows belongs to the tunnel
  int status = 0;
  std::string status_text;  // code, blank and reason phrase as received
  util::Error error;
};
// Heads larger than this are refused.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
ConnectResponse ParseConnectResponse(std::string_view data);

// Asks the proxy at the other end of `conn` for a tunnel to `address`; on success the tunnel
// (with any bytes that came with the answer) is returned, otherwise `conn` is closed.
boost::asio::awaitable<util::DialResult> ConnectThrough(util::ConnPtr conn, std::string address,
                                                        HttpProxyDialerSettings settings = {});

// Adds the "http" scheme to `dialers` and logs "Registering HTTP proxy dialer".
void RegisterHttpProxyDialer(util::ProxyDialers& dialers);

}  // namespace bridge::util::http_connect
