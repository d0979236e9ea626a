// Arbitrary bytes as what a relayed stream sends the local proxy: the request head as the HTTP
// parser reads it, then what the proxy makes of it (tunnel, forward, or not a proxy request).
#include <cstddef>
#include <cstdint>

#include "proxyserver/head_rewrite.hpp"
#include "proxyserver/http_head.hpp"
#include "proxyserver/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  bridge::proxyserver::HeadParser<true> parser;
  parser.header_limit(
      static_cast<std::uint32_t>(bridge::proxyserver::ProxySettings{}.max_header_bytes));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec || ec == http::error::need_more) {
    if (parser.is_header_done()) {
      const auto& head = parser.head();
      auto kind = bridge::proxyserver::ClassifyRequest(head.method_text, head.target);
      // A tunnel's destination always names a port; an empty host means this machine, as Go's
      // dialer takes it.
      if (kind.kind == bridge::proxyserver::RequestKind::Tunnel) {
        std::size_t colon = kind.destination.rfind(':');
        if (colon == std::string::npos || colon + 1 == kind.destination.size()) __builtin_trap();
      }
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find(' ');
  (void)bridge::proxyserver::ClassifyRequest(
      text.substr(0, split), split == std::string_view::npos ? "" : text.substr(split + 1));
  return 0;
}
