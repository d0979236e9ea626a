// Arbitrary bytes as what a peer sends on a control connection, delivered in pieces whose sizes
// the input also chooses: frames are read and decoded until the first error.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bytes_conn.hpp"
#include "messages/multiplex_connection.hpp"

namespace {
namespace asio = boost::asio;
using bridge::util::IoResult;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<bridge::fuzz::BytesConn>(io.get_executor(),
                                          std::string_view(reinterpret_cast<const char*>(data), size), true);
  bridge::messages::MultiplexConnection mc(conn, bridge::Context());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      bridge::messages::Unpacked r = co_await mc.ReadMsg();
      if (r.error) break;
    }
    auto json = co_await mc.ReadMsgJson("AuthResp");
    (void)json;
  }, asio::detached);
  io.run();
  return 0;
}
