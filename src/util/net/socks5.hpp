// The SOCKS5 client (RFC 1928, with RFC 1929 user/password): the exchange's bytes as plain
// functions, and a dialer that drives them over a connection to the proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/net/dialer.hpp"

namespace bridge::util::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kUserPassword = 0x02;
inline constexpr std::uint8_t kNoAcceptable = 0xFF;

struct Credentials {
  std::string user;
  std::string password;
};

// Version 5 and the methods offered: 00 alone, or 00 and 02 with credentials.
std::string Greeting(bool with_credentials);
// Checks the method selection; gives the method chosen.
Error CheckMethodSelection(std::uint8_t version, std::uint8_t method, bool with_credentials);
struct Bytes {
  std::string bytes;
  Error error;
};
// Version 1, the user name and the password with their lengths; fails for an empty user name
// or a field over 255 bytes.
Bytes AuthRequest(const Credentials& credentials);
Error CheckAuthReply(std::uint8_t version, std::uint8_t status);
// CONNECT to "host:port": IPv4 and IPv6 literals by address, anything else by name (never
// resolved here).
Bytes ConnectRequest(std::string_view address);

// The reply to CONNECT as it comes in: how many bytes the whole reply has (known once enough of
// it is there), or why it is refused.
struct ReplyStatus {
  std::size_t needed = 4;  // bytes needed so far; complete when data.size() >= needed
  bool complete = false;
  Error error;
};
ReplyStatus ParseReply(std::string_view data);

// Dials the proxy through `forward`, then runs the exchange, which must end within `timeout`
// (a silent proxy fails the dial with a time-out, as the HTTP CONNECT exchange does).
class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::string proxy_address, std::optional<Credentials> credentials,
               std::shared_ptr<Dialer> forward,
               std::chrono::nanoseconds timeout = std::chrono::seconds(30))
      : proxy_address_(std::move(proxy_address)),
        credentials_(std::move(credentials)),
        forward_(std::move(forward)),
        timeout_(timeout) {}
  boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor,
                                          std::string network, std::string address) override;

 private:
  std::string proxy_address_;
  std::optional<Credentials> credentials_;
  std::shared_ptr<Dialer> forward_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace bridge::util::socks5
