// Our control codecs and keep-alive against the Go stand-in's gob and encoding/json.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "messages/json_codec.hpp"
#include "messages/typed_codec.hpp"
#include "metrics/metrics.hpp"
#include "mux/ping_handler.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::RunProcess;

// Checks the control messages against a Go program run as a child process, in both directions. The
// codec tests start it once per conversion: typed payloads cross as hex text and JSON ones as they
// are, and the decoded fields are compared with fixed values. The last test instead keeps it
// running as a TCP peer, lets the ping handler talk to it for a while, then reads the events it
// printed.
const std::string kStandin = STANDIN_BINARY;

// The loop variable is unsigned so that bytes from 0x80 up give two digits: 0xaa becomes "aa", not
// a negative number.
std::string ToHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += fmt::format("{:02x}", c);
  return out;
}

// Takes whole pairs only, so a single trailing character, such as the newline after "0a1f", is
// dropped. A pair that doesn't start with a hex digit makes stoi throw, which fails the test.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// EXPECT rather than ASSERT, because ASSERT can't return from a function with a result. After a
// bad exit status the parse still runs, and throws if the output isn't a JSON object.
json::object GoDecode(const std::string& kind, const std::string& input) {
  auto r = RunProcess(kStandin, {"codec", "decode", "-kind", kind}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out).as_object();
}

std::string GoEncode(std::vector<std::string> args) {
  args.insert(args.begin(), {"codec", "encode"});
  auto r = RunProcess(kStandin, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ControlInterop, OurAuthDecodedByGo) {
  // The values hold what JSON encoders treat specially: angle brackets, an ampersand, a quote, a
  // backslash, a two-byte letter and U+2028. They have to come back unchanged however they were
  // escaped.
  const messages::Message auth = messages::Auth{
      "1_abc_main", "t<o>k&\"x\\", "linux", "amd64", "caf\xC3\xA9 \xE2\x80\xA8 lab", -42};
  json::object go = GoDecode("auth", messages::EncodeJson(auth).bytes);
  EXPECT_EQ(go.at("Version").as_string(), "1_abc_main");
  EXPECT_EQ(go.at("TandrelAuthToken").as_string(), "t<o>k&\"x\\");
  EXPECT_EQ(go.at("BridgeName").as_string(), "caf\xC3\xA9 \xE2\x80\xA8 lab");
  EXPECT_EQ(go.at("OrganizationId").as_int64(), -42);
}

TEST(ControlInterop, GoAuthRespDecodedByUs) {
  struct Case {
    const char* variant;
    bool success;
    std::int32_t offset;
  };
  // All variants carry the same instant; "zone" differs only in its offset, 19800 s = 5 h 30 min.
  const Case cases[] = {{"plain", true, 0},
                        {"extra-keys", true, 0},
                        {"lowercase", true, 0},
                        {"zone", true, 19800},
                        {"reject", false, 0}};
  for (const auto& c : cases) {
    std::string payload =
        GoEncode({"-kind", "authresp", "-variant", c.variant, "-sent", "2026-01-02T03:04:05.25Z",
                  "-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
    messages::Message m = messages::AuthResp{};
    // The message already holds an AuthResp, which selects the record to decode. A rejection is an
    // ordinary record with Success false, so decoding must succeed for it as well.
    util::Error e = messages::DecodeJson(payload, m);
    ASSERT_FALSE(e) << c.variant << ": " << e.message() << " in " << payload;
    const auto& r = std::get<messages::AuthResp>(m);
    EXPECT_EQ(r.Success, c.success) << c.variant;
    EXPECT_EQ(r.ServerTime.unix_sec, 1767323045) << c.variant;
    EXPECT_EQ(r.ServerTime.nsec, 250000000) << c.variant;
    EXPECT_EQ(r.ServerTime.offset, c.offset) << c.variant;
    // The UUID is compared only for accepted attempts.
    if (c.success) {
      EXPECT_EQ(util::UuidToString(r.ServerUuid), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    }
  }
}

TEST(ControlInterop, GoTypedPayloadsDecodedByUs) {
  std::string ping =
      FromHex(GoEncode({"-kind", "ping", "-sent", "2026-01-02T03:04:05.123456789+01:00", "-uuid",
                        "00112233-4455-6677-8899-aabbccddeeff"}));
  messages::Unpacked p = messages::unpackMessage(ping);
  ASSERT_FALSE(p.error) << p.error.message();
  const auto& decoded_ping = std::get<messages::Ping>(*p.record);
  // 03:04:05 at +01:00 is 02:04:05 UTC, hence one hour less than the same clock time in UTC; the
  // offset is kept beside the instant.
  EXPECT_EQ(decoded_ping.Sent.unix_sec, 1767323045 - 3600);
  EXPECT_EQ(decoded_ping.Sent.offset, 3600);
  EXPECT_EQ(util::UuidToString(decoded_ping.Uuid), "00112233-4455-6677-8899-aabbccddeeff");

  // No -uuid is passed here, so the record must come back with the zero UUID, and the bare -status
  // must arrive as ShuttingDown.
  std::string pong = FromHex(GoEncode({"-kind", "pong", "-sent", "2026-01-02T03:04:05Z",
                                       "-received", "2026-01-02T03:04:06.5Z", "-status"}));
  messages::Unpacked q = messages::unpackMessage(pong);
  ASSERT_FALSE(q.error) << q.error.message();
  const auto& decoded_pong = std::get<messages::Pong>(*q.record);
  EXPECT_EQ(decoded_pong.Status, messages::Status::ShuttingDown);
  EXPECT_EQ(decoded_pong.Received.nsec, 500000000);
  EXPECT_EQ(decoded_pong.Sent.zone, util::Time::Zone::Utc);
  EXPECT_TRUE(util::IsZeroUuid(decoded_pong.Uuid));
}

TEST(ControlInterop, OurTypedPayloadsDecodedByGo) {
  util::Time sent = util::ParseRfc3339("2026-01-02T03:04:05.123456789+05:30").time;
  util::Time received = util::ParseRfc3339("2026-01-02T03:04:06Z").time;
  util::Uuid id{};
  // Only the first byte is set, so a UUID written in another byte order would show up in the text
  // Go prints.
  id[0] = 0xaa;
  const messages::Message pong = messages::Pong{sent, received, messages::Status::ShuttingDown, id};
  json::object go = GoDecode("pong", ToHex(messages::packMessage(pong).bytes));
  EXPECT_EQ(go.at("kind").as_string(), "pong");
  EXPECT_EQ(go.at("sent").as_string(), "2026-01-02T03:04:05.123456789+05:30");
  EXPECT_EQ(go.at("received").as_string(), "2026-01-02T03:04:06Z");
  EXPECT_TRUE(go.at("status").as_bool());
  EXPECT_EQ(go.at("uuid").as_string(), "aa000000-0000-0000-0000-000000000000");

  // The time sent is the current one, so only the kind can be compared.
  const messages::Message ping = messages::Ping{util::Now(), {}};
  json::object go_ping = GoDecode("ping", ToHex(messages::packMessage(ping).bytes));
  EXPECT_EQ(go_ping.at("kind").as_string(), "ping");
}

TEST(ControlInterop, KeepAliveExchangeWithTheGoService) {
  testing::BackgroundProcess standin(kStandin, {"keepalive", "-interval", "40ms", "-status",
                                                "-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
  auto first = standin.ReadLine();
  ASSERT_TRUE(first && first->rfind("listening ", 0) == 0);
  // Skips the ten characters of "listening "; the last colon then separates host from port.
  std::string address = first->substr(10);
  auto colon = address.rfind(':');

  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::ip::tcp::socket socket(strand);
  socket.connect({asio::ip::make_address(address.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  util::ConnPtr conn = util::MakeTcpConn(std::move(socket));

  auto [ctx, cancel] = Context().WithCancel();
  std::vector<std::pair<util::Uuid, messages::Status>> statuses;
  mux::PingHandlerArgs args;
  args.organization_id = 7;
  args.bridge_name = "interop";
  args.settings.ping_interval = 40ms;
  // Runs while the coroutines below do and appends to a local, so statuses must outlive
  // RunCoroutine.
  args.server_status_callback = [&](std::int64_t, const util::Uuid& id, messages::Status s) {
    statuses.emplace_back(id, s);
  };
  util::Error result;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto handler = [&]() -> asio::awaitable<void> {
      result = co_await mux::PingHandler(conn, ctx, args);
    };
    // Ends the exchange after 400 ms, about ten of the 40 ms intervals. The context is cancelled
    // before the connection is closed, so the handler's context is already done when its reads and
    // writes start to fail.
    auto stop = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
      co_await t.async_wait(asio::use_awaitable);
      cancel();
      conn->Close();
    };
    // Waits for both coroutines, so the handler has returned before the locals it refers to are
    // inspected.
    co_await (handler() && stop());
  });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(util::UuidToString(statuses.front().first), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(statuses.front().second, messages::Status::ShuttingDown);
  // The labels must match the handler's arguments, with the organization id 7 written as text.
  double latency = metrics::ClientLatencyMs()
                       .Add({{"organization_id", "7"}, {"bridge_name", "interop"}})
                       .Value();
  EXPECT_GE(latency, 0);
  EXPECT_LT(latency, 1000);

  int our_pings = 0, our_pongs = 0;
  // These events tell what the Go side received from us: our pongs must carry a false status and
  // the zero UUID, unlike its own.
  for (const auto& line : standin.DrainLines(500ms)) {
    json::object event = json::parse(line).as_object();
    ASSERT_FALSE(event.contains("error")) << line;
    if (event.at("kind") == "ping") ++our_pings;
    if (event.at("kind") == "pong") {
      ++our_pongs;
      EXPECT_FALSE(event.at("status").as_bool());
      EXPECT_EQ(event.at("uuid").as_string(), "00000000-0000-0000-0000-000000000000");
    }
  }
  // Far below the ten or so expected, so that a slow machine doesn't fail the test.
  EXPECT_GT(our_pings, 2);
  EXPECT_GT(our_pongs, 2);
}

}  // namespace
}  // namespace bridge
