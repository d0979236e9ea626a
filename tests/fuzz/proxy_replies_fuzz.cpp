// Arbitrary bytes as a SOCKS5 proxy's reply to CONNECT and as an HTTP proxy's CONNECT answer,
// fed whole and in growing prefixes as they would arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/net/http_connect_dialer.hpp"
#include "util/net/socks5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t n = 0; n <= input.size(); n += 1 + n / 4) {
    auto reply = bridge::util::socks5::ParseReply(input.substr(0, n));
    if (reply.complete && reply.needed > n) __builtin_trap();
    auto head = bridge::util::http_connect::ParseConnectResponse(input.substr(0, n));
    if (head.complete && head.head_size > n) __builtin_trap();
  }
  (void)bridge::util::socks5::ConnectRequest(input);
  (void)bridge::util::http_connect::BuildConnectRequest(input);
  return 0;
}
