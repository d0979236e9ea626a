// The whole client with arbitrary bytes as what the service sends after a valid authentication
// response: multiplexer frames, the control stream's records, and streams that are relayed to the
// client's own local proxy (whose destinations answer with one fixed response). The attempt must
// end when the input does, and after Stop every task of the client must end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bytes_conn.hpp"
#include "client/client.hpp"
#include "log/logger.hpp"
#include "trace/live_tasks.hpp"
#include "util/net/dialer.hpp"

namespace {
namespace asio = boost::asio;
using bridge::util::DialResult;

// The service's side of the first dial of an input; later dials (failover) are refused.
std::string service_bytes;
bool dialed = false;

class InputDialer : public bridge::util::Dialer {
 public:
  asio::awaitable<DialResult> Dial(asio::any_io_executor executor, std::string,
                                   std::string) override {
    if (dialed)
      co_return DialResult{nullptr, bridge::util::Error::Text("fuzz: one dial per input")};
    dialed = true;
    co_return DialResult{std::make_shared<bridge::fuzz::BytesConn>(executor, service_bytes, true,
                                                                   /*yield=*/true),
                         {}};
  }
};

std::string Frame(const std::string& payload) {
  std::string out;
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(payload.size() >> (8 * i)));
  return out + payload;
}

const std::string kAuthResp = Frame(
    R"({"Success":true,"Message":"","ServerTime":"2026-01-02T03:04:05Z","ServerVersion":"fuzz",)"
    R"("ServerUuid":"00112233-4455-6677-8899-aabbccddeeff"})");

constexpr std::string_view kUpstreamReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

bool Drained(asio::io_context& io, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(5));
    if (bridge::trace::DumpLiveTasks() == "0 live tasks\n") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is formatted; CLIENT_FUZZ_LOG=1 shows them (to see what a seed reaches).
  const bool show = std::getenv("CLIENT_FUZZ_LOG") != nullptr;
  bridge::log::SetProcess(bridge::log::Logger(
      [show](std::string_view line) {
        if (show) std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
        return std::error_code();
      },
      bridge::log::Format::Console, bridge::log::Level::Trace));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  service_bytes = kAuthResp + std::string(reinterpret_cast<const char*>(data), size);
  dialed = false;
  bridge::config::ClientOptions options;
  options.Token = "fuzz-token";
  options.TandrelBridgeEndpoint = "127.0.0.1:9";
  options.OutboundProxyUrl = "fuzz://service";
  options.UseTLS = false;
  bridge::client::ClientSettings settings;
  settings.control_stream_delay = {};
  settings.retry.first_wait = std::chrono::milliseconds(1);
  settings.retry.largest_wait = std::chrono::milliseconds(2);
  settings.proxy.warnings = [](std::string_view) {};
  settings.proxy_dialers.Register(
      "fuzz", [](const bridge::util::ProxyUrl&, std::shared_ptr<bridge::util::Dialer>) {
        return std::make_shared<InputDialer>();
      });
  settings.proxy.dial = [](asio::any_io_executor executor, std::string,
                           std::string) -> asio::awaitable<DialResult> {
    co_return DialResult{
        std::make_shared<bridge::fuzz::BytesConn>(executor, kUpstreamReply, false, true), {}};
  };
  {
    asio::io_context io;
    auto client = bridge::client::Client::NewClient(io, options, settings);
    if (client->Start()) return 0;  // no free port: nothing to learn from this run
    bool ended = false;
    asio::co_spawn(io, client->Connect(),
                   [&](std::exception_ptr, bridge::util::Error) { ended = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < until)
      io.run_for(std::chrono::milliseconds(5));
    if (!ended) {
      std::fprintf(stderr, "the attempt outlived its input\n%s",
                   bridge::trace::DumpLiveTasks().c_str());
      std::abort();
    }
    client->Stop();
    if (!Drained(io, std::chrono::seconds(10))) {
      std::fprintf(stderr, "tasks outlived Stop\n%s", bridge::trace::DumpLiveTasks().c_str());
      std::abort();
    }
  }
  return 0;
}
