/*
 * Checks AuthenticateWithServer against a scripted peer at the other end of a connected pair.
 * RunHandshake runs both sides on one io_context and gathers the result, the request the peer
 * received and the lines of two loggers, which the tests compare with exact text. Response builds
 * a well-formed answer; raw strings stand in for it where parsing should fail. The process logger
 * is global, so RunHandshake replaces it for the run and installs a new one before it returns. The
 * last test skips the peer and calls the client on a closed connection.
 */
#include "client/auth.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "constants/version.hpp"
#include "messages/json_codec.hpp"
#include "support/async.hpp"

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using messages::MultiplexConnection;
using testing::LogCapture;

struct Outcome {
  AuthResult result;
  std::vector<std::string> logs;          // the attempt's logger
  std::vector<std::string> process_logs;  // the process logger (offset line)
  // Keeps its default values if the peer could not read a request.
  messages::Auth received;
};

// Runs the handshake against a scripted server that answers with `response` (raw payload), or
// not at all when it is empty.
Outcome RunHandshake(const std::string& response, bool chunked = false,
                     AuthSettings settings = {}) {
  asio::io_context io;
  auto [ours, theirs] = testing::ConnPair(io);
  LogCapture logs, process;
  // Process-wide lines go to a capture of their own, so `logs` holds just what the attempt itself
  // wrote.
  log::SetProcess(process.logger());
  config::ClientOptions options;
  options.Token = "tok";
  options.BridgeName = "lab";
  options.OrganizationId = 42;
  const Context ctx = logs.context();
  // Only the client's end is wrapped, so it is the client's reading and writing that `chunked`
  // puts to the test.
  MultiplexConnection mc(chunked ? testing::Chunked(ours) : ours, ctx);
  MultiplexConnection server(theirs, Context());
  Outcome out;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto client = [&]() -> asio::awaitable<void> {
      out.result = co_await AuthenticateWithServer(ctx, options, mc, settings);
    };
    auto serve = [&]() -> asio::awaitable<void> {
      auto read = co_await server.ReadMsgJson("Auth");
      EXPECT_FALSE(read.error);
      if (read.record) out.received = std::get<messages::Auth>(*read.record);
      // The peer leaves without closing its end, so the client sees silence rather than an end of
      // stream and must run into its time-out.
      if (response.empty()) co_return;
      // A frame is the payload's length as eight little-endian bytes, then the payload. For 300
      // bytes (0x12c) the prefix is 2c 01 followed by six zeros.
      std::string frame(8, '\0');
      for (int i = 0; i < 8; ++i)
        frame[i] = static_cast<char>(response.size() >> (8 * i));
      frame += response;
      co_await theirs->Write(asio::buffer(frame));
    };
    // Waits for both sides, so `out.received` is filled in even when the client finishes first.
    co_await (client() && serve());
  });
  out.logs = logs.messages();
  out.process_logs = process.messages();
  // The global would otherwise keep the logger of a capture that ends with this function.
  log::SetProcess(log::Logger::NewProcessLogger());
  return out;
}

const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The arguments are spliced in unescaped, so a quote or backslash in `message` would break the
// JSON. The extra "Unknown" field makes each successful case also show that the client passes over
// fields it does not know.
std::string Response(bool success, const std::string& message, const std::string& version,
                     const std::string& uuid = kUuid) {
  return R"({"Success":)" + std::string(success ? "true" : "false") + R"(,"Message":")" + message +
         R"(","ServerTime":"2030-01-01T00:00:00Z","ServerVersion":")" + version +
         R"(","ServerUuid":")" + uuid + R"(","Unknown":[1]})";
}

TEST(Handshake, SendsAuthAndLearnsTheServer) {
  Outcome o = RunHandshake(Response(true, "hi", std::string(constants::BridgeVersion)));
  ASSERT_FALSE(o.result.error) << o.result.error.message();
  EXPECT_EQ(util::UuidToString(o.result.server_uuid), kUuid);
  EXPECT_EQ(o.received.Version, constants::BridgeVersion);
  EXPECT_EQ(o.received.TandrelAuthToken, "tok");
  EXPECT_EQ(o.received.OS, "linux");
  EXPECT_EQ(o.received.Arch, std::string(BuildArch()));
  EXPECT_EQ(o.received.BridgeName, "lab");
  EXPECT_EQ(o.received.OrganizationId, 42);
  EXPECT_EQ(o.logs,
            (std::vector<std::string>{"Authentication response message: hi",
                                      "Client version matches server version: 0_test_test"}));
  ASSERT_EQ(o.process_logs.size(), 1u);
  // The offset depends on the current clock, so only the start of the line is compared: rfind with
  // position 0 can match nowhere else.
  EXPECT_EQ(o.process_logs[0].rfind("Server time offset estimated at ", 0), 0u);
}

TEST(Handshake, OutcomeTable) {
  struct Case {
    std::string response;
    std::string error;              // empty: success
    std::vector<std::string> logs;  // the attempt's lines
  };
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  // The first case differs from the client's version in letter case alone and still counts as a
  // mismatch; its empty message also yields no "response message" line. A refusal is logged
  // nowhere and shows up in the error only, where an empty message leaves the prefix with its
  // trailing space.
  const Case cases[] = {
      {Response(true, "", "0_TEST_test", zero),
       "",
       {"Client version (0_test_test) connected to server version (0_TEST_test)"}},
      {Response(false, "bad token", "x"), "incorrect authentication response bad token", {}},
      {Response(false, "", "x"), "incorrect authentication response ", {}},
      {R"({"Success":true,"ServerTime":"noon"})",
       "parsing time \"noon\" as \"2006-01-02T15:04:05Z07:00\": cannot parse year",
       {}},
      {"not json", "invalid character 'o' in literal null (expecting 'u')", {}},
  };
  for (const auto& c : cases) {
    Outcome o = RunHandshake(c.response);
    // An error that is not set gives "Success" as its text.
    EXPECT_EQ(o.result.error.message(), c.error.empty() ? "Success" : c.error) << c.response;
    if (c.error.empty()) {
      EXPECT_FALSE(o.result.error);
      EXPECT_TRUE(util::IsZeroUuid(o.result.server_uuid));
    } else {
      EXPECT_TRUE(util::IsZeroUuid(o.result.server_uuid));
    }
    EXPECT_EQ(o.logs, c.logs) << c.response;
  }
}

TEST(Handshake, PiecesAreFineButSilenceTimesOut) {
  Outcome pieces = RunHandshake(Response(true, "", "v"), /*chunked=*/true);
  EXPECT_FALSE(pieces.result.error) << pieces.result.error.message();

  // The short limits keep this quick. The request is sent and read normally, so the failure comes
  // from waiting for the answer, as the log line confirms.
  Outcome silent = RunHandshake("", false, AuthSettings{1s, 50ms});
  EXPECT_TRUE(util::IsTimeout(silent.result.error)) << silent.result.error.message();
  ASSERT_EQ(silent.logs.size(), 1u);
  EXPECT_EQ(silent.logs[0], "Received error when trying to read from remote: i/o timeout");
}

TEST(Handshake, SendFailureIsLogged) {
  asio::io_context io;
  auto [ours, theirs] = testing::ConnPair(io);
  LogCapture logs;
  MultiplexConnection mc(ours, logs.context());
  // Closed before the handshake starts, so the very first write fails and no peer has to answer.
  // The error comes back unchanged, while the log line adds its prefix.
  ours->Close();
  AuthResult result;
  const config::ClientOptions options;
  const Context ctx = logs.context();
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    result = co_await AuthenticateWithServer(ctx, options, mc);
  });
  EXPECT_EQ(result.error.message(), "use of closed network connection");
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "Couldn't send authentication message: use of closed network connection"}));
}

}  // namespace
}  // namespace bridge::client
