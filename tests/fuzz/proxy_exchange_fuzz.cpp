// Arbitrary bytes as both sides of the local proxy's exchanges: what a client sends (requests,
// bodies, tunnels, upgrades) and what every upstream connection answers. Input: a flags byte
// (bit 0: client bytes arrive in pieces; bit 1: upstream bytes do), the client part's length in
// three bytes (little endian), the client part, then the upstream part. The proxy runs with the
// program's head and buffer limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bytes_conn.hpp"
#include "proxyserver/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asio = boost::asio;
  using namespace bridge;
  if (size < 4) return 0;
  const bool client_pieces = data[0] & 1;
  const bool upstream_pieces = data[0] & 2;
  std::size_t client_size = data[1] | (std::size_t{data[2]} << 8) | (std::size_t{data[3]} << 16);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  client_size = std::min(client_size, rest.size());
  std::string_view client_bytes = rest.substr(0, client_size);
  std::string_view upstream_bytes = rest.substr(client_size);

  asio::io_context io;
  proxyserver::ProxySettings settings;
  settings.warnings = [](std::string_view) {};
  settings.dial = [upstream_bytes, upstream_pieces](
                      asio::any_io_executor ex, std::string,
                      std::string) -> asio::awaitable<util::DialResult> {
    co_return util::DialResult{
        std::make_shared<fuzz::BytesConn>(ex, upstream_bytes, upstream_pieces), {}};
  };
  auto server = proxyserver::ProxyServer::WithoutListeners(io, Context(), settings);
  auto client = std::make_shared<fuzz::BytesConn>(io.get_executor(), client_bytes, client_pieces);
  // Closing ends the check of idle upstream connections, so that run() returns.
  asio::co_spawn(io, server->ServeClient(client),
                 [server](std::exception_ptr) { server->Close(); });
  io.run();
  return 0;
}
