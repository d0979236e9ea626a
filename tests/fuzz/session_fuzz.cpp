// Arbitrary bytes as the peer's side of a session: streams are accepted, read, written and
// closed as they come; the session must end, with one of its own causes or end of stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bytes_conn.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"

namespace {
namespace asio = boost::asio;
using bridge::util::IoResult;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<bridge::fuzz::BytesConn>(
      io.get_executor(), std::string_view(reinterpret_cast<const char*>(data), size), false);
  bridge::multiplexer::Settings settings;
  settings.enable_keepalive = false;
  settings.diagnostics = [](std::string_view) {};
  auto session = bridge::multiplexer::Session::Accepting(conn, settings);
  asio::co_spawn(io, [session]() -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      auto accepted = co_await session->Accept();
      if (!accepted.stream) co_return;
      char buf[512];
      IoResult r = co_await accepted.stream->Read(asio::buffer(buf));
      if (r.n > 0) co_await accepted.stream->Write(asio::buffer(buf, r.n));
      if (i % 2 == 0) accepted.stream->Close();
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  if (!session->IsClosed()) {
    // Input that ends must end the session.
    std::abort();
  }
  return 0;
}
