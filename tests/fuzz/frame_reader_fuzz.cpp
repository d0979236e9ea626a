// Arbitrary bytes as what a peer sends on a control connection, delivered in pieces whose sizes
// the input also chooses: frames are read and decoded until the first error.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "messages/multiplex_connection.hpp"

namespace {

namespace asio = boost::asio;
using bridge::util::IoResult;

class BytesConn : public bridge::util::Conn {
 public:
  BytesConn(asio::any_io_executor ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}
  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (data_.empty()) co_return IoResult{asio::error::eof, 0};
    // The first byte of what is left says how big this piece is.
    std::size_t piece = 1 + static_cast<std::uint8_t>(data_[0]) % 17;
    piece = std::min({piece, buffer.size(), data_.size()});
    std::memcpy(buffer.data(), data_.data(), piece);
    data_.remove_prefix(piece);
    co_return IoResult{{}, piece};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    co_return IoResult{{}, buffer.size()};
  }
  boost::system::error_code Close() override { return {}; }
  boost::system::error_code SetReadDeadline(bridge::util::SteadyTime) override { return {}; }
  boost::system::error_code SetWriteDeadline(bridge::util::SteadyTime) override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<BytesConn>(io.get_executor(),
                                          std::string_view(reinterpret_cast<const char*>(data), size));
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
