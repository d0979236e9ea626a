// The client's heap against a hostile service: for every input that could make it hold memory,
// the growth of the heap (every operator new of this process is counted) stays within a stated
// bound, and the session ends or carries on as the wire rules say. The client runs in this
// process; the service is a script on the other end of a socket pair; the local application is
// a listener that never accepts, so that nothing it is sent is ever read.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/client.hpp"
#include "messages/typed_codec.hpp"
#include "multiplexer/frame.hpp"
#include "support/async.hpp"
#include "trace/live_tasks.hpp"
#include "util/net/dialer.hpp"

namespace {

std::atomic<std::int64_t> heap_live{0};
std::atomic<std::int64_t> heap_peak{0};

void* Counted(void* p) {
  if (!p) throw std::bad_alloc();
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = heap_live.fetch_add(size) + size;
  std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Uncounted(void* p) noexcept {
  if (!p) return;
  heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return Counted(std::malloc(n ? n : 1));
}
void* operator new[](std::size_t n) {
  return Counted(std::malloc(n ? n : 1));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Counted(std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  return p ? Counted(p) : nullptr;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return operator new(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Uncounted(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Uncounted(p);
}
void operator delete(void* p) noexcept {
  Uncounted(p);
}
void operator delete[](void* p) noexcept {
  Uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Uncounted(p);
}

namespace bridge::client {
namespace {

namespace asio = boost::asio;
namespace mx = multiplexer;
using namespace std::chrono_literals;
using testing::Sleep;

constexpr std::int64_t KiB = 1024;

// The most the heap grew since it was made.
struct HeapWatch {
  std::int64_t base = heap_live.load();
  HeapWatch() { heap_peak.store(base); }
  std::int64_t Growth() const { return heap_peak.load() - base; }
  // Checks the growth against `bound` and prints both, for the record.
  void Within(std::int64_t bound, const std::string& what) const {
    std::printf("heap growth, %s: %lld KiB (bound %lld KiB)\n", what.c_str(),
                static_cast<long long>(Growth() / KiB), static_cast<long long>(bound / KiB));
    EXPECT_LE(Growth(), bound) << what;
  }
};

// The service's end of the connection that the client dials ("peer://").
asio::io_context* dial_io = nullptr;
util::ConnPtr service_end;

class PeerDialer : public util::Dialer {
 public:
  asio::awaitable<util::DialResult> Dial(asio::any_io_executor, std::string, std::string) override {
    auto [ours, theirs] = testing::ConnPair(*dial_io);
    service_end = theirs;
    co_return util::DialResult{ours, {}};
  }
};

std::string LengthPrefixed(const std::string& payload) {
  std::string out;
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
  return out + payload;
}

std::string AuthResp(const std::string& version = "hostile") {
  return LengthPrefixed(
      R"({"Success":true,"Message":"","ServerTime":"2026-01-02T03:04:05Z","ServerVersion":")" +
      version + R"(","ServerUuid":"00112233-4455-6677-8899-aabbccddeeff"})");
}

std::string Header(mx::FrameType type, std::uint16_t flag_bits, std::uint32_t id,
                   std::uint32_t length) {
  mx::HeaderBytes h = mx::EncodeHeader(mx::MakeHeader(type, flag_bits, id, length));
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The scripted service: it reads the client's frames in the background (while `reading`),
// keeps the send credit of every stream, and answers the client's pings.
struct Service {
  util::ConnPtr conn;
  bool reading = true;
  bool ended = false;  // the client closed the connection
  std::optional<std::uint32_t> goaway;
  std::map<std::uint32_t, std::int64_t> credit;
  std::map<std::uint32_t, std::string> received;

  // The service's own writes allocate nothing, so as not to count in the client's heap.
  asio::awaitable<void> Send(std::string_view bytes) {
    util::IoResult r = co_await conn->Write(asio::buffer(bytes));
    if (r.ec) ended = true;
  }
  asio::awaitable<void> Frame(std::uint16_t flag_bits, std::uint32_t id, std::string_view data) {
    const std::string header =  // short enough to stay off the heap
        Header(mx::FrameType::Data, flag_bits, id, static_cast<std::uint32_t>(data.size()));
    credit[id] -= static_cast<std::int64_t>(data.size());
    co_await Send(header);
    co_await Send(data);
  }
  // Opens stream `id` with `data` in its first frame.
  asio::awaitable<void> Open(std::uint32_t id, std::string_view data) {
    credit[id] = 256 * KiB;
    co_await Frame(mx::flags::kSyn, id, data);
  }
  asio::awaitable<void> Data(std::uint32_t id, std::string_view data) {
    co_await Frame(0, id, data);
  }
  // Sends on `id` while credit comes, `piece` at a time, until none came for `quiet`: the
  // bytes sent.
  asio::awaitable<std::int64_t> SendUntilStalled(std::uint32_t id, const std::string& piece,
                                                 std::chrono::milliseconds quiet) {
    std::int64_t sent = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - quiet_since < quiet) {
      if (credit[id] <= 0) {
        co_await Sleep(5ms);
        continue;
      }
      const auto n = std::min<std::int64_t>(credit[id], static_cast<std::int64_t>(piece.size()));
      co_await Data(id, std::string_view(piece).substr(0, static_cast<std::size_t>(n)));
      sent += n;
      quiet_since = std::chrono::steady_clock::now();
    }
    co_return sent;
  }
  asio::awaitable<void> ReadFrames() {
    for (;;) {
      if (!reading) {
        co_await Sleep(5ms);
        continue;
      }
      mx::HeaderBytes h;
      util::IoResult r = co_await util::ReadFull(*conn, asio::buffer(h));
      if (r.ec) break;
      mx::Header header = mx::DecodeHeader(h);
      switch (static_cast<mx::FrameType>(header.type)) {
        case mx::FrameType::Data: {
          std::string payload(header.length, '\0');
          r = co_await util::ReadFull(*conn, asio::buffer(payload));
          if (r.ec) co_return (void)(ended = true);
          if (received[header.stream_id].size() < 4096) received[header.stream_id] += payload;
          break;
        }
        case mx::FrameType::WindowUpdate:
          credit[header.stream_id] += header.length;
          break;
        case mx::FrameType::Ping:
          if (header.flags & mx::flags::kSyn)
            co_await Send(Header(mx::FrameType::Ping, mx::flags::kAck, 0, header.length));
          break;
        case mx::FrameType::GoAway:
          goaway = header.length;
          break;
      }
    }
    ended = true;
  }
};

// A listener that never accepts: connections complete, and nothing sent on them is read.
struct DeafApp {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  DeafApp() {
    int small = 4096;  // keeps what the kernel takes for it small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 256);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~DeafApp() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string Connect() const {
    return fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port);
  }
};

// The client, dialling the scripted service, with its attempt running.
struct Bridge {
  asio::io_context io;
  std::shared_ptr<Client> client;
  Service service;
  DeafApp app;
  std::optional<util::Error> attempt_ended;

  Bridge() {
    dial_io = &io;
    config::ClientOptions options;
    options.Token = "hostile-test";
    options.TandrelBridgeEndpoint = "127.0.0.1:9";
    options.OutboundProxyUrl = "peer://service";
    options.UseTLS = false;
    ClientSettings settings;
    settings.control_stream_delay = {};
    settings.session.enable_keepalive = false;
    settings.session.diagnostics = [](std::string_view) {};
    settings.proxy.warnings = [](std::string_view) {};
    settings.proxy_dialers.Register("peer", [](const util::ProxyUrl&, std::shared_ptr<util::Dialer>) {
      return std::make_shared<PeerDialer>();
    });
    client = Client::NewClient(io, options, settings);
    EXPECT_FALSE(client->Start());
    asio::co_spawn(io, client->Connect(),
                   [this](std::exception_ptr, util::Error e) { attempt_ended = e; });
  }
  // Relays end with their session even while the application reads nothing; the proxy's
  // tunnels to it then wait on their writes until the application goes away.
  ~Bridge() {
    client->Stop();
    auto relays_left = [] { return trace::DumpLiveTasks().find("\nrelay ") != std::string::npos; };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !(attempt_ended && !relays_left()))
      io.run_for(5ms);
    EXPECT_TRUE(attempt_ended);
    EXPECT_FALSE(relays_left()) << trace::DumpLiveTasks();
    app.Close();
    while (std::chrono::steady_clock::now() < until && trace::DumpLiveTasks() != "0 live tasks\n")
      io.run_for(5ms);
    EXPECT_EQ(trace::DumpLiveTasks(), "0 live tasks\n");
    service_end.reset();
  }

  // Runs `body` until it returns (at most 60 s).
  void Run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until)
      io.run_for(5ms);
    ASSERT_TRUE(done) << "timed out";
    if (failure) std::rethrow_exception(failure);
  }

  // Waits for the dial, then reads the Auth frame and answers with `reply`.
  asio::awaitable<void> Authenticate(const std::string& reply = AuthResp()) {
    while (!service_end)
      co_await Sleep(1ms);
    service.conn = service_end;
    char header[8];
    co_await util::ReadFull(*service.conn, asio::buffer(header));
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length = length << 8 | static_cast<unsigned char>(header[i]);
    std::string auth(length, '\0');
    co_await util::ReadFull(*service.conn, asio::buffer(auth));
    co_await service.Send(reply);
  }
  // Authenticates, starts reading, opens the control stream.
  asio::awaitable<void> StartSession() {
    co_await Authenticate();
    asio::co_spawn(io, service.ReadFrames(), asio::detached);
    co_await service.Open(1, "");
  }
  // Opens a tunnel to the deaf application and waits for the proxy's answer.
  asio::awaitable<void> OpenTunnel(std::uint32_t id) {
    co_await service.Open(id, app.Connect());
    for (int i = 0; i < 400 && service.received[id].find(" 200 ") == std::string::npos; ++i)
      co_await Sleep(5ms);
    EXPECT_NE(service.received[id].find(" 200 "), std::string::npos) << service.received[id];
  }
  asio::awaitable<void> WaitForTheEnd() {
    for (int i = 0; i < 1000 && !(attempt_ended && service.ended); ++i)
      co_await Sleep(5ms);
  }
};

// Per tunnel: the stream's window, plus half of it while the stream's buffer doubles to its
// full size, the relay's two buffers, the proxy's and the session's bookkeeping.
constexpr std::int64_t kPerTunnel = 256 * KiB + 128 * KiB + 64 * KiB;

// The local application never reads: the service, keeping to its credit, can make the client
// hold one window; a service that then sends beyond the window ends the session (goaway with a
// protocol error) without the client buffering what it sent.
TEST(MemoryBounds, AppThatNeverReadsThenDataBeyondTheWindow) {
  Bridge bridge;
  const std::string piece(64 * KiB, 'x');
  bridge.Run([&]() -> asio::awaitable<void> {
    co_await bridge.StartSession();
    co_await bridge.OpenTunnel(3);
    HeapWatch watch;
    // Long enough for a loaded machine to grant more: one late grant must not look like a stall.
    std::int64_t sent = co_await bridge.service.SendUntilStalled(3, piece, 1500ms);
    EXPECT_GT(sent, 256 * KiB);
    watch.Within(kPerTunnel, fmt::format("application never reads ({} bytes sent)", sent));
    EXPECT_FALSE(bridge.attempt_ended);
    for (int i = 0; i < 16 && !bridge.service.ended; ++i)
      co_await bridge.service.Data(3, piece);  // a MiB beyond the window
    co_await bridge.WaitForTheEnd();
    EXPECT_EQ(bridge.service.goaway, 1u);
    EXPECT_TRUE(bridge.attempt_ended);
    watch.Within(kPerTunnel, "then data beyond the window");
  });
}

// Many tunnels whose application never reads: one window each, no more.
TEST(MemoryBounds, ManyTunnelsThatAreNeverRead) {
  constexpr int kTunnels = 16;
  Bridge bridge;
  const std::string piece(64 * KiB, 'y');
  bridge.Run([&]() -> asio::awaitable<void> {
    co_await bridge.StartSession();
    HeapWatch watch;
    std::int64_t sent = 0;
    for (std::uint32_t i = 0; i < kTunnels; ++i) {
      co_await bridge.OpenTunnel(3 + 2 * i);
      sent += co_await bridge.service.SendUntilStalled(3 + 2 * i, piece, 300ms);
    }
    EXPECT_GT(sent, kTunnels * 256 * KiB);
    watch.Within(kTunnels * kPerTunnel,
                 fmt::format("{} tunnels never read ({} bytes sent)", kTunnels, sent));
    EXPECT_FALSE(bridge.attempt_ended);
  });
}

// Pings on the control stream, as fast as the window allows, while the service reads nothing:
// the Pongs wait one at a time and the Pings wait in the window; reading again, the service gets
// its answers and the session carries on.
TEST(MemoryBounds, PingFloodOnTheControlStreamWhileNotReading) {
  Bridge bridge;
  messages::Ping ping;
  ping.Sent = util::Now();
  const std::string record = LengthPrefixed(messages::packMessage(ping).bytes);
  bridge.Run([&]() -> asio::awaitable<void> {
    co_await bridge.StartSession();
    co_await Sleep(50ms);
    std::string flood;
    while (flood.size() + record.size() <= 256 * KiB)
      flood += record;
    HeapWatch watch;
    bridge.service.reading = false;
    co_await bridge.service.Data(1, flood);
    co_await Sleep(500ms);
    watch.Within(256 * KiB + 64 * KiB, "Ping flood while not reading");
    bridge.service.reading = true;
    co_await Sleep(500ms);
    EXPECT_FALSE(bridge.attempt_ended);
    co_await bridge.OpenTunnel(3);  // the session still relays
  });
}

// Inputs that name a size or a count: nothing that large is ever allocated.
TEST(MemoryBounds, HugeSizesAndCounts) {
  struct Case {
    std::string name;
    std::string auth_reply;  // what answers the Auth frame
    std::string then;        // sent after the control stream was opened
    std::int64_t bound;
    bool ends;  // the attempt ends, with `why` in its error
    std::string why;
  };
  const std::string control_record = [] {
    std::string huge_count = std::string(1, '\0') + "\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
    return LengthPrefixed(huge_count);
  }();
  const std::string max_frame_length = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F";
  const Case cases[] = {
      {"control frame of the largest length", max_frame_length, "", 64 * KiB, true, "invalid size"},
      {"JSON string as large as a frame allows", AuthResp(std::string(130000, 'v')), "", 768 * KiB,
       false, ""},
      {"JSON string larger than a frame", AuthResp(std::string(140000, 'v')), "", 64 * KiB, true,
       "invalid size"},
      // The record ends the control stream's reader; the session ends at the next Ping.
      {"typed record with a huge count", AuthResp(),
       Header(mx::FrameType::Data, 0, 1, static_cast<std::uint32_t>(control_record.size())) +
           control_record,
       128 * KiB, false, ""},
      {"data frame of the largest length", AuthResp(),
       Header(mx::FrameType::Data, mx::flags::kSyn, 3, 0xFFFFFFFF), 128 * KiB, true, ""},
      {"window update of the largest size", AuthResp(),
       Header(mx::FrameType::WindowUpdate, mx::flags::kSyn, 3, 0xFFFFFFFF), 192 * KiB, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    bridge.Run([&]() -> asio::awaitable<void> {
      co_await Sleep(1ms);
      HeapWatch watch;
      co_await bridge.Authenticate(c.auth_reply);
      if (!c.then.empty()) {
        asio::co_spawn(bridge.io, bridge.service.ReadFrames(), asio::detached);
        co_await bridge.service.Open(1, "");
        co_await bridge.service.Send(c.then);
      }
      co_await Sleep(300ms);
      watch.Within(c.bound, c.name);
      if (!c.ends) {
        EXPECT_FALSE(bridge.attempt_ended);
      } else {
        co_await bridge.WaitForTheEnd();
        EXPECT_TRUE(bridge.attempt_ended);
        // A session that ends on bad input says so to the service.
        if (!c.then.empty()) {
          EXPECT_EQ(bridge.service.goaway, 1u);
        }
        if (bridge.attempt_ended) {
          EXPECT_NE(bridge.attempt_ended->message().find(c.why), std::string::npos)
              << bridge.attempt_ended->message();
        }
      }
    });
  }
}

}  // namespace
}  // namespace bridge::client
