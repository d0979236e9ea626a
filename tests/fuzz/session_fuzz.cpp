// Arbitrary bytes as the peer's side of a session: streams are accepted, read, written and
// closed as they come; the session must end, with one of its own causes or end of stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "multiplexer/session.hpp"
#include "multiplexer/stream.hpp"

namespace {

namespace asio = boost::asio;
using bridge::util::IoResult;

class BytesConn : public bridge::util::Conn {
 public:
  BytesConn(asio::any_io_executor ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}
  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (closed_ || data_.empty()) co_return IoResult{asio::error::eof, 0};
    std::size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    if (closed_) co_return IoResult{bridge::util::ConnErrc::closed, 0};
    co_return IoResult{{}, buffer.size()};
  }
  boost::system::error_code Close() override {
    closed_ = true;
    return {};
  }
  boost::system::error_code SetReadDeadline(bridge::util::SteadyTime) override { return {}; }
  boost::system::error_code SetWriteDeadline(bridge::util::SteadyTime) override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string_view data_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<BytesConn>(
      io.get_executor(), std::string_view(reinterpret_cast<const char*>(data), size));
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
