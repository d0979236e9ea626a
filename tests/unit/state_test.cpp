#include "state/clientstate.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "multiplexer/session.hpp"
#include "state/diag.hpp"
#include "support/async.hpp"

namespace bridge::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

util::Uuid Id(std::uint8_t n) {
  util::Uuid id{};
  id[15] = n;
  return id;
}

// A control connection over a socket pair, optionally with a multiplexer session on it.
struct Control {
  asio::io_context& io;
  util::ConnPtr ours, theirs;
  std::shared_ptr<messages::MultiplexConnection> connection;
  explicit Control(asio::io_context& context) : io(context) {
    std::tie(ours, theirs) = testing::ConnPair(io);
    connection = std::make_shared<messages::MultiplexConnection>(ours, Context());
  }
  void AttachSession() {
    multiplexer::Settings s;
    s.enable_keepalive = false;
    connection->SetSession(multiplexer::Session::Accepting(ours, s));
  }
  // Whether the peer sees the connection closed.
  bool PeerSeesClose() {
    io.restart();
    io.run_for(30ms);
    bool closed = false;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      theirs->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
      char buf[1];
      util::IoResult r = co_await theirs->Read(asio::buffer(buf));
      closed = r.ec == asio::error::eof;
    });
    return closed;
  }
};

TEST(Registry, RegistrationNumbersAndWorkingConnections) {
  asio::io_context io;
  testing::LogCapture logs;
  log::SetProcess(logs.logger());
  ClientState registry;
  Control first(io), second(io), third(io);
  auto r1 = registry.AddServer(Id(1), first.connection);
  EXPECT_EQ(r1.connection_id, 1u);
  // No session yet counts as working.
  auto again = registry.AddServer(Id(1), second.connection);
  EXPECT_EQ(again.error.code(), ErrAlreadyConnected().code());
  EXPECT_EQ(again.error.message(), "the client is already connected to this server");
  first.AttachSession();
  EXPECT_TRUE(registry.AddServer(Id(1), second.connection).error);
  first.connection->Session()->Close();
  io.restart();
  io.run_for(20ms);
  auto replaced = registry.AddServer(Id(1), third.connection);
  EXPECT_FALSE(replaced.error);
  EXPECT_EQ(replaced.connection_id, 2u);
  EXPECT_TRUE(
      logs.Has("Connecting to server 00000000-0000-0000-0000-000000000001 again, so "
               "replacing the closed connection this client had to it"));
  EXPECT_TRUE(first.PeerSeesClose());
  // An outdated number leaves the newer registration alone; its own number removes it.
  registry.RemoveConnectionToServer(Id(1), 1);
  EXPECT_EQ(registry.GetServersUuids().size(), 1u);
  registry.RemoveConnectionToServer(Id(1), 2);
  EXPECT_TRUE(registry.GetServersUuids().empty());
  EXPECT_TRUE(third.PeerSeesClose());
  EXPECT_EQ(registry.AddServer(Id(9), second.connection).connection_id, 3u);
  log::SetProcess(log::Logger::NewProcessLogger());
}

TEST(Registry, SessionsAndTheLastSessionOfAServer) {
  asio::io_context io;
  ClientState registry;
  Control a(io), b(io);
  registry.AddServer(Id(1), a.connection);
  registry.AddServer(Id(2), b.connection);
  util::Time t = util::Now();

  registry.AddConnection(Id(7), 1, nullptr, t);  // unknown server: nothing recorded
  EXPECT_FALSE(registry.GetConnectionStats(Id(7), 1));
  EXPECT_TRUE(registry.GetConnections(Id(7)).empty());

  registry.AddConnection(Id(1), 10, nullptr, t);
  auto stats = registry.GetConnectionStats(Id(1), 10);
  ASSERT_TRUE(stats);
  stats->RemoteBytesRead->fetch_add(5);
  registry.AddConnection(Id(1), 10, nullptr, t);  // same id: replaced by a fresh entry
  auto list = registry.GetConnections(Id(1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ConnectionId, 10);
  EXPECT_EQ(*list[0].RemoteBytesRead, 0);
  registry.GetConnectionStats(Id(1), 10)->LocalBytesRead->fetch_add(3);
  EXPECT_EQ(*list[0].LocalBytesRead, 3);  // live counters
  EXPECT_EQ(*stats->RemoteBytesRead, 5);  // the replaced entry's counters live on with `stats`

  // Active server: its entry stays when the last session ends.
  registry.RemoveConnection(Id(1), 10);
  EXPECT_EQ(registry.GetServersUuids().size(), 2u);
  // Inactive with another server registered: removed and its connection closed.
  registry.AddConnection(Id(1), 11, nullptr, t);
  registry.SetServerState(Id(1), false);
  EXPECT_TRUE(registry.IsConnectedToActiveServer());
  registry.RemoveConnection(Id(1), 11);
  EXPECT_EQ(registry.GetServersUuids(), std::vector<util::Uuid>{Id(2)});
  EXPECT_TRUE(a.PeerSeesClose());
  // Inactive and alone: it stays.
  registry.AddConnection(Id(2), 12, nullptr, t);
  registry.SetServerState(Id(2), false);
  EXPECT_FALSE(registry.IsConnectedToActiveServer());
  registry.RemoveConnection(Id(2), 12);
  EXPECT_EQ(registry.GetServersUuids().size(), 1u);
  EXPECT_FALSE(ClientState().IsConnectedToActiveServer());
}

TEST(Registry, RemovingAServerClosesItsMultiplexerAndForgetsItsSessions) {
  asio::io_context io;
  ClientState registry;
  Control a(io);
  a.AttachSession();
  registry.AddServer(Id(1), a.connection);
  registry.AddConnection(Id(1), 1, nullptr, util::Now());
  registry.RemoveServer(Id(1));
  EXPECT_TRUE(a.connection->Session()->IsClosed());
  EXPECT_FALSE(registry.GetConnectionStats(Id(1), 1));
  // A control connection that its attempt closed already is closed again without complaint.
  testing::LogCapture logs;
  log::SetProcess(logs.logger());
  Control b(io);
  registry.AddServer(Id(2), b.connection);
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> { co_await b.connection->Close(); });
  registry.RemoveServer(Id(2));
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(logs.Has("Failed to close multiplex connection: use of closed network connection"));
  log::SetProcess(log::Logger::NewProcessLogger());
  // Every session gets a scope of its own, which its cancel operation ends.
  SessionState s = newSessionState(nullptr, 5, util::Now());
  EXPECT_FALSE(s.context.Done());
  s.cancel();
  EXPECT_TRUE(s.context.Done());
}

util::Time FixedTime(std::int32_t nsec, std::int64_t mono) {
  util::Time t;
  t.unix_sec = 1767323045;  // 2026-01-02 03:04:05 UTC
  t.nsec = nsec;
  t.mono = mono;
  return t;
}

TEST(Report, WorkedExample) {
  asio::io_context io;
  ClientState registry;
  Control a(io);
  const util::Uuid server = util::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").id;
  registry.AddServer(server, a.connection);
  util::Time t47 = FixedTime(120000000, 1'000'000'000);   // 47 bytes of text
  util::Time t55 = FixedTime(123456789, 12'345'678'901);  // 55 bytes of text
  ASSERT_EQ(util::FormatGoString(t47).size(), 47u);
  ASSERT_EQ(util::FormatGoString(t55).size(), 55u);
  registry.AddConnection(server, 7, nullptr, t47);
  registry.AddConnection(server, 3, nullptr, t55);
  auto s7 = registry.GetConnectionStats(server, 7);
  s7->RemoteBytesWritten->store(517);
  s7->LocalBytesRead->store(600);
  auto s3 = registry.GetConnectionStats(server, 3);
  s3->RemoteBytesRead->store(152);
  s3->RemoteBytesWritten->store(483);
  s3->LocalBytesRead->store(483);
  s3->LocalBytesWritten->store(152);

  std::vector<std::string> lines;
  DumpConnectionState(registry, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "1 total servers with connections open\n");
  EXPECT_EQ(lines[1], "2 total connections open for server 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n");
  EXPECT_EQ(
      lines[2],
      "  id   |                         opened                         | remote r  | remote w  "
      "|  local r  |  local w  | RW |\n");
  EXPECT_EQ(
      lines[3],
      "     3 | 2026-01-02 03:04:05.123456789 +0000 UTC m=+12.3456789 |       152 |       483 "
      "|       483 |       152 |    |\n");
  EXPECT_EQ(
      lines[4],
      "     7 |    2026-01-02 03:04:05.12 +0000 UTC m=+1.000000000     |         0 |       517 "
      "|       600 |         0 | !  |\n");
  std::vector<std::size_t> sizes;
  for (const auto& l : lines)
    sizes.push_back(l.size() - 1);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{37, 72, 118, 117, 118}));

  lines.clear();
  DumpConnectionState(*std::make_unique<ClientState>(),
                      [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{"0 total servers with connections open\n"});
}

TEST(Report, Pad) {
  struct Case {
    std::string text;
    int width;
    std::string out;
  };
  const Case cases[] = {
      {"id", 6, "  id  "},
      {"remote r", 9, "remote r "},
      {"local r", 9, " local r "},
      {"RW", 2, "RW"},
      {std::string(55, 'x'), 54, std::string(53, 'x')},
      {std::string(54, 'y'), 54, std::string(54, 'y')},
      {"", 3, "   "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pad(c.text, c.width), c.out) << c.text;
}

// The report holds no registry lock while it writes its lines: the registry's writers go on
// while a sink that never returns on its own holds the report (they used to wait for the whole
// report). The sink's time limit only ends the test when they do not.
TEST(Report, WritersNeverWaitForTheSink) {
  asio::io_context io;
  ClientState registry;
  Control a(io), b(io);
  registry.AddServer(Id(1), a.connection);
  for (int i = 0; i < 3; ++i)
    registry.AddConnection(Id(1), i, nullptr, util::Now());
  std::mutex mu;
  std::condition_variable cv;
  bool in_sink = false, writers_done = false, released = false;
  std::vector<std::string> lines;
  std::thread report([&] {
    DumpConnectionState(registry, [&](std::string_view line) {
      lines.emplace_back(line);
      if (lines.size() != 4) return;  // the first row
      std::unique_lock lock(mu);
      in_sink = true;
      cv.notify_all();
      released = cv.wait_for(lock, 10s, [&] { return writers_done; });
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return in_sink; });
  }
  registry.AddConnection(Id(1), 10, nullptr, util::Now());  // the server lock
  registry.RemoveConnection(Id(1), 0);                      // the registry lock
  registry.AddServer(Id(2), b.connection);
  {
    std::lock_guard lock(mu);
    writers_done = true;
    cv.notify_all();
  }
  report.join();
  EXPECT_TRUE(released);
  // The report shows the sessions as it copied them.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "1 total servers with connections open\n");
  EXPECT_EQ(lines[1].substr(0, 36), "3 total connections open for server ");
  EXPECT_EQ(lines[5].substr(0, 6), "     2");
}

// Whether each server's count line gives the number of rows under it.
bool AddsUp(const std::string& report) {
  std::istringstream in(report);
  std::string line;
  long expected = -1, rows = 0;
  bool heading = false, good = true;
  while (std::getline(in, line)) {
    if (line.find(" total connections open for server ") != std::string::npos) {
      good = good && (expected < 0 || rows == expected);
      expected = std::stol(line);
      rows = 0;
      heading = true;
    } else if (heading) {
      heading = false;
    } else if (expected >= 0) {
      ++rows;
    }
  }
  return good && (expected < 0 || rows == expected);
}

// Sessions are copied a slice at a time: every row once, in the order of the ids, across slices.
TEST(Report, ManySessionsInOrder) {
  asio::io_context io;
  ClientState registry;
  Control a(io);
  registry.AddServer(Id(1), a.connection);
  std::vector<std::int64_t> ids(1500);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = static_cast<std::int64_t>(i) * 7 - 3000;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  for (std::int64_t id : ids)
    registry.AddConnection(Id(1), id, nullptr, FixedTime(0, 1));
  std::vector<std::string> lines;
  DumpConnectionState(registry, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 3 + ids.size());
  EXPECT_EQ(lines[1].rfind("1500 total connections open for server ", 0), 0u);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(lines[3 + i].substr(0, 9), fmt::format("{:6} | ", ids[i])) << i;
}

// Many threads add, remove and read sessions on several servers while servers come and go and
// reports run. Meant for ThreadSanitizer; the counts must add up at the end.
TEST(Registry, ConcurrentUse) {
  asio::io_context io;
  ClientState registry;
  std::vector<std::unique_ptr<Control>> controls;
  for (int i = 0; i < 4; ++i) {
    controls.push_back(std::make_unique<Control>(io));
    registry.AddServer(Id(static_cast<std::uint8_t>(i)), controls.back()->connection);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        util::Uuid server = Id(static_cast<std::uint8_t>((t + i) % 4));
        std::int64_t id = t * 100000 + i;
        registry.AddConnection(server, id, nullptr, util::Now());
        if (auto stats = registry.GetConnectionStats(server, id))
          stats->RemoteBytesRead->fetch_add(1);
        registry.GetConnections(server);
        registry.RemoveConnection(server, id);
      }
    });
  }
  std::atomic<int> reports_that_do_not_add_up{0};
  threads.emplace_back([&] {
    while (!stop) {
      std::string sink;
      DumpConnectionState(registry, [&](std::string_view l) { sink += l; });
      if (!AddsUp(sink)) ++reports_that_do_not_add_up;
      registry.IsConnectedToActiveServer();
    }
  });
  // A fifth server comes and goes.
  threads.emplace_back([&] {
    Control extra(io);
    for (int i = 0; i < 200 && !stop; ++i) {
      auto r = registry.AddServer(Id(9), extra.connection);
      registry.AddConnection(Id(9), 1, nullptr, util::Now());
      registry.RemoveConnectionToServer(Id(9), r.connection_id);
    }
  });
  for (int t = 0; t < 4; ++t)
    threads[t].join();
  stop = true;
  for (std::size_t t = 4; t < threads.size(); ++t)
    threads[t].join();
  EXPECT_EQ(reports_that_do_not_add_up, 0);
  EXPECT_EQ(registry.GetServersUuids().size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(registry.GetConnections(Id(static_cast<std::uint8_t>(i))).empty());
}

}  // namespace
}  // namespace bridge::state
