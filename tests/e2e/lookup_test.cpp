// Name lookups never wait behind one another. The test runs in network and mount namespaces of
// its own, where /etc/resolv.conf names a loopback DNS server of the test's that notes every
// question and answers only the names it is told to: a lookup of any other name hangs there,
// while address literals and /etc/hosts names, and the whole bridge's relays, must go on at
// once, however many names hang. Skips where namespaces cannot be made.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/dialer.hpp"
#include "util/net/lookup.hpp"
#include "util/sync/context.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kBinary = BRIDGE_CLIENT_BINARY;
const std::string kStandin = STANDIN_BINARY;
constexpr const char* kInside = "BRIDGE_LOOKUP_TEST_INSIDE";

bool Inside() {
  return std::getenv(kInside) != nullptr;
}

bool NamespacesAvailable() {
  return testing::RunProcess("/usr/bin/unshare", {"-rmn", "true"}).status == 0;
}

// Runs `test` again in user, mount and network namespaces of its own.
void RunInNamespaces(const char* test) {
  auto r = testing::RunProcess("/usr/bin/unshare",
                               {"-rmn", std::filesystem::read_symlink("/proc/self/exe").string(),
                                std::string("--gtest_filter=") + test},
                               {{kInside, "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  std::fputs(r.out.c_str(), stdout);
}

// Goes on in the namespaces; outside them, runs the test there instead and returns.
#define IN_NAMESPACES(test)                                                                   \
  if (!Inside()) {                                                                            \
    if (!NamespacesAvailable()) GTEST_SKIP() << "no user, mount and network namespaces here"; \
    RunInNamespaces(test);                                                                    \
    return;                                                                                   \
  }

// A DNS server on 127.0.0.1:53: it notes every question, answers the names it was given (with
// an IPv4 address to A questions and no data to others, or NXDOMAIN) and leaves the rest
// unanswered, holding them until it is given an answer.
class FakeDns {
 public:
  static constexpr std::uint16_t kA = 1;
  static constexpr std::uint16_t kAAAA = 28;

  FakeDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for the burst of a thousand names asked at once.
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tick{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // From now on `name` is answered with `ipv4`, or NXDOMAIN when it is empty; so are the
  // questions held so far.
  void Answer(const std::string& name, const std::string& ipv4) {
    std::vector<Question> held;
    {
      std::lock_guard lock(mu_);
      answers_[name] = ipv4;
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->name == name) {
          held.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& q : held)
      Reply(q, ipv4);
  }
  // How often `name` was asked for records of `type`.
  std::size_t Asked(const std::string& name, std::uint16_t type) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find({name, type});
    return it == asked_.end() ? 0 : it->second;
  }
  // How many names starting with `prefix` were asked for.
  std::size_t Names(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& name : names_)
      n += name.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  struct Question {
    std::string packet;  // up to the end of the question
    sockaddr_in from;
    std::string name;
    std::uint16_t type;
  };

  void Serve() {
    char buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = Parse(std::string(buf, static_cast<std::size_t>(n)), from);
      if (!q) continue;
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mu_);
        ++asked_[{q->name, q->type}];
        names_.insert(q->name);
        if (auto it = answers_.find(q->name); it != answers_.end()) {
          answer = it->second;
        } else {
          held_.push_back(*q);
        }
      }
      if (answer) Reply(*q, *answer);
    }
  }

  static std::optional<Question> Parse(std::string packet, sockaddr_in from) {
    if (packet.size() < 12) return std::nullopt;
    std::size_t pos = 12;
    std::string name;
    for (;;) {
      if (pos >= packet.size()) return std::nullopt;
      auto len = static_cast<std::uint8_t>(packet[pos++]);
      if (len == 0) break;
      if (len > 63 || pos + len > packet.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(packet[pos + i])));
      pos += len;
    }
    if (pos + 4 > packet.size()) return std::nullopt;
    auto type = static_cast<std::uint16_t>(static_cast<std::uint8_t>(packet[pos]) << 8 |
                                           static_cast<std::uint8_t>(packet[pos + 1]));
    packet.resize(pos + 4);
    return Question{std::move(packet), from, std::move(name), type};
  }

  void Reply(const Question& q, const std::string& ipv4) const {
    std::string r = q.packet;
    const bool nxdomain = ipv4.empty();
    const bool record = !nxdomain && q.type == kA;
    r[2] = static_cast<char>(0x81);                    // a response; recursion desired
    r[3] = static_cast<char>(nxdomain ? 0x83 : 0x80);  // recursion available; NXDOMAIN or none
    const char counts[] = {0, 1, 0, static_cast<char>(record), 0, 0, 0, 0};
    r.replace(4, sizeof counts, counts, sizeof counts);  // one question, the answers, nothing else
    if (record) {
      const char head[] = {
          static_cast<char>(0xC0),
          12,  // the question's name
          0,
          1,
          0,
          1,  // A, IN
          0,
          0,
          0,
          60,  // TTL
          0,
          4,  // the address's length
      };
      r.append(head, sizeof head);
      auto bytes = asio::ip::make_address_v4(ipv4).to_bytes();
      r.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> asked_;
  std::set<std::string> names_;
  std::map<std::string, std::string> answers_;
  std::vector<Question> held_;
};

const std::string kHosts = "127.0.0.1 localhost\n127.0.0.1 app.lookup.test\n";

// Inside: loopback up, the fake DNS server on it, and resolv.conf and /etc/hosts of the test's.
struct HungResolver {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lookup-test-" + std::to_string(getpid()));
  std::unique_ptr<FakeDns> dns;

  HungResolver() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    EXPECT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
    dns = std::make_unique<FakeDns>();
    std::filesystem::create_directories(dir);
    ResolvConf("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    Hosts(kHosts);
    for (const char* file : {"resolv.conf", "hosts"}) {
      const std::string target = std::string("/etc/") + file;
      EXPECT_EQ(::mount((dir / file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << target << ": " << std::strerror(errno);
    }
  }
  ~HungResolver() { std::filesystem::remove_all(dir); }

  // The files keep their inode, which the bind mounts refer to.
  void ResolvConf(const std::string& text) const { std::ofstream(dir / "resolv.conf") << text; }
  void Hosts(const std::string& text) const { std::ofstream(dir / "hosts") << text; }
};

// Runs `io` on this thread until `done` holds or `limit` passes; whether it holds.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    io.run_one_for(10ms);
    if (io.stopped()) {
      std::this_thread::sleep_for(2ms);
      io.restart();
    }
  }
  return done();
}

// Waits, while other threads work, until `done` holds or `limit` passes; whether it holds.
bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  return done();
}

std::vector<std::string> Addresses(const util::LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.endpoints)
    out.push_back(e.address().to_string() + " " + std::to_string(e.port()));
  return out;
}

TEST(Lookup, LiteralsAndOtherNamesDoNotWaitBehindAHungLookup) {
  IN_NAMESPACES("Lookup.LiteralsAndOtherNamesDoNotWaitBehindAHungLookup");
  HungResolver resolver;
  asio::io_context io;
  auto ex = io.get_executor();
  std::optional<util::LookupResult> hung, literal, hosts, cancelled, bounded;
  Clock::duration literal_took{}, hosts_took{}, cancel_took{};
  auto timed = [](asio::awaitable<util::LookupResult> lookup,
                  std::optional<util::LookupResult>& out,
                  Clock::duration& took) -> asio::awaitable<void> {
    auto start = Clock::now();
    out = co_await std::move(lookup);
    took = Clock::now() - start;
  };
  auto run = [&]() -> asio::awaitable<void> {
    // A lookup that hangs until its own limit...
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> { hung = co_await util::LookupHost(ex, "hang.test", "80"); },
        asio::detached);
    co_await asio::steady_timer(ex, 100ms).async_wait(asio::use_awaitable);
    // ...holds up neither a literal nor a name from /etc/hosts.
    auto by_address = util::LookupHost(ex, "127.0.0.1", "80");
    co_await timed(std::move(by_address), literal, literal_took);
    auto by_hosts_file = util::LookupHost(ex, "localhost", "80");
    co_await timed(std::move(by_hosts_file), hosts, hosts_took);
    // A cancelled lookup frees its caller at once; a bounded one ends at its limit.
    auto start = Clock::now();
    asio::steady_timer timer(ex, 100ms);
    auto raced = co_await (util::LookupHost(ex, "other.test", "80") ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    cancel_took = Clock::now() - start;
    EXPECT_EQ(raced.index(), 1u);
    util::LookupSettings settings;
    settings.timeout = 300ms;
    bounded = co_await util::LookupHost(ex, "third.test", "80", settings);
  };
  asio::co_spawn(io, run(), asio::detached);
  // The hung lookup keeps the loop busy until its own limit: run only until the rest is done.
  const auto deadline = Clock::now() + 10s;
  while (!bounded && Clock::now() < deadline)
    io.run_one_for(100ms);
  ASSERT_TRUE(literal && hosts && bounded);
  EXPECT_FALSE(literal->ec);
  EXPECT_EQ(literal->endpoints.size(), 1u);
  EXPECT_LT(literal_took, 50ms);
  EXPECT_FALSE(hosts->ec) << hosts->ec.message();
  EXPECT_LT(hosts_took, 1s);
  EXPECT_LT(cancel_took, 1s);
  EXPECT_EQ(bounded->ec, asio::error::timed_out);
  EXPECT_FALSE(hung);  // still waiting for the silent server
}

// The spellings of an IPv4 address that the system's resolver has always taken as numbers are
// numbers here too: answered at once, without a question to a server (this one never answers).
TEST(Lookup, IPv4SpellingsAreAddresses) {
  IN_NAMESPACES("Lookup.IPv4SpellingsAreAddresses");
  HungResolver resolver;
  const std::pair<const char*, const char*> cases[] = {
      {"127.1", "127.0.0.1"},      {"0x7f.1", "127.0.0.1"}, {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"}, {"10.1.2", "10.1.0.2"},  {"0X0A.0.0.1", "10.0.0.1"},
  };
  asio::io_context io;
  for (const auto& [spelling, address] : cases) {
    SCOPED_TRACE(spelling);
    std::optional<util::LookupResult> got;
    asio::co_spawn(
        io,
        [&, host = std::string(spelling)]() -> asio::awaitable<void> {
          got = co_await util::LookupHost(io.get_executor(), host, "80");
        },
        asio::detached);
    io.restart();
    io.run_for(2s);
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ec) << got->ec.message();
    ASSERT_EQ(got->endpoints.size(), 1u);
    EXPECT_EQ(got->endpoints[0].address().to_string(), address);
  }
  // Not numbers: a name that only starts like one goes to the server (which never answers).
  std::optional<util::LookupResult> name;
  util::LookupSettings settings;
  settings.timeout = 200ms;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        name = co_await util::LookupHost(io.get_executor(), "127.1 x", "80", settings);
      },
      asio::detached);
  io.restart();
  io.run_for(2s);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->ec, asio::error::timed_out);
}

// However many names hang, a name from /etc/hosts (and localhost) is answered while every one
// of them still waits; once their callers leave, nothing of them is left on the loop.
TEST(Lookup, HostsNamesAnswerWhileAThousandNamesHang) {
  IN_NAMESPACES("Lookup.HostsNamesAnswerWhileAThousandNamesHang");
  HungResolver resolver;
  asio::io_context io;
  auto ex = io.get_executor();
  constexpr int kHanging = 1000;
  // Ends the hanging lookups' waits when cancelled.
  asio::steady_timer leave(io, asio::steady_timer::time_point::max());
  int hanging_ended = 0;
  for (int i = 0; i < kHanging; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto lookup = util::LookupHost(ex, "hang-" + std::to_string(i) + ".test", "80");
          (void)co_await (std::move(lookup) || leave.async_wait(kTuple));
          ++hanging_ended;
        },
        asio::detached);
  }
  // Every name is asked for at once, none waits for another to end.
  RunUntil(
      io, [&] { return resolver.dns->Names("hang-") == kHanging; }, 5s);
  std::printf("names of the hanging lookups that reached the server: %zu of %d\n",
              resolver.dns->Names("hang-"), kHanging);

  struct Local {
    std::string name;
    std::optional<util::LookupResult> result;
    int hanging_ended_then = -1;
    Clock::duration took{};
  };
  std::deque<Local> locals(2);
  locals[0].name = "app.lookup.test";
  locals[1].name = "localhost";
  for (Local& local : locals) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto start = Clock::now();
          local.result = co_await util::LookupHost(ex, local.name, "8080");
          local.took = Clock::now() - start;
          local.hanging_ended_then = hanging_ended;
        },
        asio::detached);
  }
  RunUntil(
      io, [&] { return locals[0].result && locals[1].result; }, 40s);
  for (const Local& local : locals) {
    ASSERT_TRUE(local.result) << local.name;
    EXPECT_FALSE(local.result->ec) << local.name << ": " << local.result->ec.message();
    EXPECT_EQ(Addresses(*local.result), std::vector<std::string>{"127.0.0.1 8080"}) << local.name;
    EXPECT_EQ(local.hanging_ended_then, 0) << local.name << " was answered only after some of "
                                           << "the hanging lookups had ended";
    std::printf("%s answered in %.3f ms while %d names hang\n", local.name.c_str(),
                std::chrono::duration<double, std::milli>(local.took).count(), kHanging);
  }
  EXPECT_EQ(hanging_ended, 0);

  leave.cancel();
  EXPECT_TRUE(RunUntil(
      io, [&] { return hanging_ended == kHanging; }, 10s))
      << hanging_ended;
  // No socket, timer or query of theirs keeps the loop running.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
}

// Races `lookup` against a timer of `after`, or against a Context cancelled after it; nothing
// when the lookup lost.
asio::awaitable<std::optional<util::LookupResult>> Race(asio::awaitable<util::LookupResult> lookup,
                                                        bool by_context, Clock::duration after) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, after);
  if (!by_context) {
    auto r = co_await (std::move(lookup) || timer.async_wait(kTuple));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
  }
  auto [ctx, cancel] = Context().WithCancel();
  timer.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
  auto r = co_await (std::move(lookup) || ctx.AsyncWait(kTuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Lookups of one name wait for one query, each for its own port; a waiter that leaves (by a
// timer or a Context) is freed at once and leaves the others the answer.
TEST(Lookup, WaitersOfOneNameShareOneQuery) {
  IN_NAMESPACES("Lookup.WaitersOfOneNameShareOneQuery");
  HungResolver resolver;
  asio::io_context io;
  constexpr int kWaiters = 32;
  struct Waiter {
    std::optional<util::LookupResult> result;
    bool lost = false;
    std::atomic<bool> done{false};
  };
  std::deque<Waiter> waiters(kWaiters);
  auto scope = Context().WithCancel();
  const Context ctx = scope.first;
  const CancelFunc cancel = scope.second;
  for (int i = 0; i < kWaiters; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, i, strand]() -> asio::awaitable<void> {
          Waiter& w = waiters[i];
          auto lookup = util::LookupHost(strand, "joined.test", std::to_string(1000 + i));
          if (i == 0) {
            asio::steady_timer timer(strand, 50ms);
            auto r = co_await (std::move(lookup) || timer.async_wait(kTuple));
            w.lost = r.index() == 1;
          } else if (i == 1) {
            auto r = co_await (std::move(lookup) || ctx.AsyncWait(kTuple));
            w.lost = r.index() == 1;
          } else {
            w.result = co_await std::move(lookup);
          }
          w.done = true;
        },
        asio::detached);
  }
  // Every waiter has asked before the server has a word to say.
  io.poll();
  ASSERT_TRUE(WaitFor([&] { return resolver.dns->Asked("joined.test", FakeDns::kA) > 0; }, 5s));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { io.run(); });

  EXPECT_TRUE(WaitFor([&] { return waiters[0].done.load(); }, 5s));
  cancel();
  EXPECT_TRUE(WaitFor([&] { return waiters[1].done.load(); }, 5s));
  int early = 0;
  for (int i = 2; i < kWaiters; ++i)
    early += waiters[i].done;
  EXPECT_EQ(early, 0);
  resolver.dns->Answer("joined.test", "127.0.0.7");
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& w : waiters)
          if (!w.done) return false;
        return true;
      },
      10s));
  work.reset();
  for (auto& t : threads)
    t.join();

  EXPECT_TRUE(waiters[0].lost);
  EXPECT_TRUE(waiters[1].lost);
  for (int i = 2; i < kWaiters; ++i) {
    ASSERT_TRUE(waiters[i].result) << i;
    EXPECT_FALSE(waiters[i].result->ec) << i << ": " << waiters[i].result->ec.message();
    EXPECT_EQ(Addresses(*waiters[i].result),
              std::vector<std::string>{"127.0.0.7 " + std::to_string(1000 + i)});
  }
  EXPECT_EQ(resolver.dns->Asked("joined.test", FakeDns::kA), 1u);
  EXPECT_EQ(resolver.dns->Asked("joined.test", FakeDns::kAAAA), 1u);
}

// On four threads, lookups of a few names on strands of their own race timers and Contexts of
// random lengths while the answers arrive: each ends once, with its answer or as the loser.
TEST(Lookup, CancellationRacesAnswersOnManyThreads) {
  IN_NAMESPACES("Lookup.CancellationRacesAnswersOnManyThreads");
  HungResolver resolver;
  asio::io_context io;
  constexpr int kNames = 8;
  constexpr int kPerName = 40;
  std::atomic<int> answered{0}, lost{0}, wrong{0};
  std::mt19937 random(7);
  for (int n = 0; n < kNames; ++n) {
    for (int i = 0; i < kPerName; ++i) {
      auto strand = asio::make_strand(io);
      const bool by_context = random() % 2;
      const auto after = std::chrono::microseconds(random() % 30000);
      asio::co_spawn(
          strand,
          [&, n, strand, by_context, after]() -> asio::awaitable<void> {
            const std::string name = "race-" + std::to_string(n) + ".test";
            auto r = co_await Race(util::LookupHost(strand, name, "80"), by_context, after);
            if (!r) {
              ++lost;
            } else if (!r->ec && Addresses(*r) == std::vector<std::string>{
                                                      "127.0.1." + std::to_string(n) + " 80"}) {
              ++answered;
            } else {
              ++wrong;
            }
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { io.run(); });
  for (int n = 0; n < kNames; ++n) {
    std::this_thread::sleep_for(2ms);
    resolver.dns->Answer("race-" + std::to_string(n) + ".test", "127.0.1." + std::to_string(n));
  }
  EXPECT_TRUE(WaitFor([&] { return answered + lost + wrong == kNames * kPerName; }, 20s));
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong, 0);
  std::printf("answered %d, lost the race %d\n", answered.load(), lost.load());
}

// What a user of getaddrinfo had: the search list and ndots of resolv.conf, its timeout and
// attempts, NXDOMAIN as "no such host", a changed resolv.conf for the lookups after it, and a
// changed /etc/hosts at once.
TEST(Lookup, ResolverConfigurationAsTheSystemHasIt) {
  IN_NAMESPACES("Lookup.ResolverConfigurationAsTheSystemHasIt");
  HungResolver resolver;
  resolver.dns->Answer("app.one.test", "127.0.2.1");
  resolver.dns->Answer("app.second.test", "127.0.2.2");
  resolver.dns->Answer("db.x.corp.test", "127.0.2.3");
  resolver.dns->Answer("db.x", "");
  resolver.dns->Answer("gone.test", "");
  resolver.dns->Answer("gone.test.corp.test", "");
  struct Case {
    std::string what;
    std::string resolv_conf;  // empty: as it is
    std::string hosts;        // empty: as it is
    std::string name;
    boost::system::error_code ec;
    std::vector<std::string> addresses;
    std::chrono::nanoseconds reload_interval = 0s;
  };
  const Case cases[] = {
      {"a short name tries the search list",
       "nameserver 127.0.0.1\nsearch one.test\noptions timeout:30 attempts:1\n",
       "",
       "app",
       {},
       {"127.0.2.1 80"}},
      {"a changed resolv.conf counts for the next lookup",
       "nameserver 127.0.0.1\nsearch second.test\noptions timeout:30 attempts:1\n",
       "",
       "app",
       {},
       {"127.0.2.2 80"}},
      {"ndots decides whether a name is tried as it is first",
       "nameserver 127.0.0.1\nsearch corp.test\noptions ndots:2 timeout:30 attempts:1\n",
       "",
       "db.x",
       {},
       {"127.0.2.3 80"}},
      {"NXDOMAIN everywhere is no such host", "", "", "gone.test", asio::error::host_not_found, {}},
      {"a silent server gives up after resolv.conf's timeout and attempts",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
       "",
       "silent.test",
       asio::error::host_not_found_try_again,
       {}},
      {"a changed /etc/hosts counts at once, whenever resolv.conf is read",
       "",
       kHosts + "127.0.2.4 fresh.lookup.test\n",
       "fresh.lookup.test",
       {},
       {"127.0.2.4 80"},
       1h},
  };
  asio::io_context io;
  auto ex = io.get_executor();
  util::LookupSettings settings;
  settings.timeout = 20s;
  for (const Case& c : cases) {
    settings.reload_interval = c.reload_interval;
    if (!c.resolv_conf.empty()) resolver.ResolvConf(c.resolv_conf);
    if (!c.hosts.empty()) resolver.Hosts(c.hosts);
    std::optional<util::LookupResult> r;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          r = co_await util::LookupHost(ex, c.name, "80", settings);
        },
        asio::detached);
    RunUntil(
        io, [&] { return r.has_value(); }, 25s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->ec, c.ec) << c.what << ": " << r->ec.message();
    EXPECT_EQ(Addresses(*r), c.addresses) << c.what;
  }
  EXPECT_EQ(resolver.dns->Asked("db.x", FakeDns::kA), 0u)
      << "ndots:2 asks for db.x.corp.test first";

  // The dialer's words for it.
  std::optional<util::DialResult> dialed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        util::DirectDialer dialer;
        dialed = co_await dialer.Dial(ex, "tcp", "gone.test:80");
      },
      asio::detached);
  RunUntil(
      io, [&] { return dialed.has_value(); }, 25s);
  ASSERT_TRUE(dialed);
  EXPECT_EQ(dialed->error.message(), "dial tcp: lookup gone.test: no such host");
}

// As getaddrinfo's AI_ADDRCONFIG: only the families of the machine's addresses other than
// 127.0.0.1 and ::1 are asked for, from DNS and from /etc/hosts; with none or both, both.
TEST(Lookup, AddressFamiliesFollowTheMachinesAddresses) {
  IN_NAMESPACES("Lookup.AddressFamiliesFollowTheMachinesAddresses");
  HungResolver resolver;
  resolver.Hosts(kHosts + "::1 dual.lookup.test\n127.0.0.1 dual.lookup.test\n");
  struct Case {
    std::string what;
    std::string add;  // an address to put on lo (documentation ranges, in this namespace only)
    std::set<std::string> hosts;
    bool asks_a, asks_aaaa;
  };
  const Case cases[] = {
      {"loopback alone", "", {"127.0.0.1 80", "::1 80"}, true, true},
      {"an IPv4 address", "192.0.2.1/32", {"127.0.0.1 80"}, true, false},
      {"and an IPv6 address", "2001:db8::1/128", {"127.0.0.1 80", "::1 80"}, true, true},
  };
  asio::io_context io;
  auto ex = io.get_executor();
  util::LookupSettings settings;
  settings.timeout = 300ms;
  settings.reload_interval = 0s;
  int n = 0;
  for (const Case& c : cases) {
    if (!c.add.empty()) {
      auto r = testing::RunProcess("/usr/sbin/ip", {"addr", "add", c.add, "dev", "lo"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string dns_name = "family-" + std::to_string(n++) + ".test";
    std::optional<util::LookupResult> from_hosts, from_dns;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          from_hosts = co_await util::LookupHost(ex, "dual.lookup.test", "80", settings);
          from_dns = co_await util::LookupHost(ex, dns_name, "80", settings);
        },
        asio::detached);
    RunUntil(
        io, [&] { return from_dns.has_value(); }, 5s);
    ASSERT_TRUE(from_hosts && from_dns) << c.what;
    auto got = Addresses(*from_hosts);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.hosts) << c.what;
    EXPECT_TRUE(WaitFor(
        [&] {
          return resolver.dns->Asked(dns_name, FakeDns::kA) > 0 ||
                 resolver.dns->Asked(dns_name, FakeDns::kAAAA) > 0;
        },
        2s));
    EXPECT_EQ(resolver.dns->Asked(dns_name, FakeDns::kA) > 0, c.asks_a) << c.what;
    EXPECT_EQ(resolver.dns->Asked(dns_name, FakeDns::kAAAA) > 0, c.asks_aaaa) << c.what;
  }
}

// An io_context that ends with lookups outstanding (hanging, joined, abandoned) leaves nothing
// behind: their coroutines are destroyed and nothing runs later.
TEST(Lookup, AnIoContextEndsWithLookupsOutstanding) {
  IN_NAMESPACES("Lookup.AnIoContextEndsWithLookupsOutstanding");
  HungResolver resolver;
  auto alive = std::make_shared<int>(0);
  {
    asio::io_context io;
    auto ex = io.get_executor();
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(
          io,
          [ex, i, alive]() -> asio::awaitable<void> {
            const std::string name = "end-" + std::to_string(i % 5) + ".test";
            if (i % 4 == 0) {
              // Abandoned: its query goes on for the others.
              asio::steady_timer timer(ex, 10ms);
              auto r = co_await (util::LookupHost(ex, name, "80") || timer.async_wait(kTuple));
              EXPECT_EQ(r.index(), 1u);
            } else {
              (void)co_await util::LookupHost(ex, name, "80");
              ADD_FAILURE() << "a hanging lookup ended before its limit";
            }
          },
          asio::detached);
    }
    RunUntil(
        io, [&] { return resolver.dns->Names("end-") == 5; }, 5s);
    io.run_for(50ms);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "20", "-o", "/dev/null", "-w",
                             "%{http_code} %{time_total}"});
  return testing::RunProcess("/usr/bin/curl", args);
}

// The counter's value on the bridge's /metrics page, or -1.
long Metric(int diagnostics, const std::string& name) {
  auto r = testing::RunProcess(
      "/usr/bin/curl", {"-s", "http://127.0.0.1:" + std::to_string(diagnostics) + "/metrics"});
  auto at = r.out.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atol(r.out.c_str() + at + name.size() + 2);
}

// A connection to the ingress that asked for a tunnel to `target`.
int Connect(const std::string& ingress, const std::string& target) {
  const auto colon = ingress.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ingress.substr(colon + 1))));
  ::inet_pton(AF_INET, ingress.substr(0, colon).c_str(), &address.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  return fd;
}

// The whole bridge: while browsers' requests for names hang in their lookups, requests to an
// application by address, forwarded and tunnelled, are relayed at once; and so, with a
// thousand of them hanging, are requests to an application by a name from /etc/hosts.
TEST(Lookup, TheBridgeRelaysWhileALookupHangs) {
  IN_NAMESPACES("Lookup.TheBridgeRelaysWhileALookupHangs");
  HungResolver resolver;
  testing::BackgroundProcess service(kStandin, {"serve"});
  auto word = [](const std::optional<std::string>& line) {
    return line ? line->substr(line->rfind(' ') + 1) : std::string();
  };
  const std::string endpoint = word(service.ReadLine());
  const std::string ingress = word(service.ReadLine());
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
  const std::string app_port = app_address.substr(app_address.rfind(':') + 1);
  testing::BackgroundProcess bridge(kBinary, {"-t", "demo-token", "-b", endpoint, "--tls=false"},
                                    {{"NO_COLOR", "1"}, {"BRIDGE_DIAGNOSTICS_PORT", "0"}},
                                    testing::BackgroundProcess::Stderr::Merged);
  const int diagnostics = testing::ReadDiagnosticsPort(bridge);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    std::this_thread::sleep_for(100ms);
    connected =
        Curl({"http://127.0.0.1:" + std::to_string(diagnostics) + "/stats"}).out.rfind("200 ", 0) ==
        0;
  }
  ASSERT_TRUE(connected);

  auto hung = std::async(std::launch::async, [&] {
    return Curl({"-x", "http://" + ingress, "http://hang.test/"});
  });
  std::this_thread::sleep_for(300ms);
  for (bool tunnel : {false, true}) {
    std::vector<std::string> args = {"-x", "http://" + ingress};
    if (tunnel) args.push_back("-p");
    args.push_back("http://" + app_address + "/plain");
    auto r = Curl(args);
    ASSERT_EQ(r.out.rfind("200 ", 0), 0u) << r.out << r.err;
    const double seconds = std::stod(r.out.substr(4));
    std::printf("%s to an address while a lookup hangs: %.3f s\n",
                tunnel ? "tunnelled" : "forwarded", seconds);
    EXPECT_LT(seconds, 1.0);
  }
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);

  // A thousand tunnels to names that hang, opened in batches the bridge's accept backlog holds.
  constexpr int kHanging = 1000;
  const long opened_before = Metric(diagnostics, "bridge_streams_opened_total");
  ASSERT_GE(opened_before, 0);
  std::vector<int> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.push_back(Connect(ingress, "hang-" + std::to_string(i) + ".test:80"));
    if ((i + 1) % 100 != 0) continue;
    EXPECT_TRUE(WaitFor(
        [&] {
          service.DrainLines(0ms);
          return Metric(diagnostics, "bridge_streams_opened_total") >= opened_before + i + 1;
        },
        10s));
  }
  WaitFor(
      [&] {
        service.DrainLines(0ms);
        return resolver.dns->Names("hang-") == kHanging;
      },
      5s);
  std::printf("names of the hanging tunnels that reached the server: %zu of %d\n",
              resolver.dns->Names("hang-"), kHanging);
  for (const std::string name : {"app.lookup.test", "localhost"}) {
    for (bool tunnel : {false, true}) {
      std::vector<std::string> args = {"-x", "http://" + ingress};
      if (tunnel) args.push_back("-p");
      args.push_back("http://" + name + ":" + app_port + "/plain");
      auto r = Curl(args);
      ASSERT_EQ(r.out.rfind("200 ", 0), 0u) << name << ": " << r.out << r.err;
      std::printf("%s to %s while %d lookups hang: %.3f s\n", tunnel ? "tunnelled" : "forwarded",
                  name.c_str(), kHanging, std::stod(r.out.substr(4)));
    }
  }
  // None of the hanging tunnels has had an answer meanwhile.
  std::vector<pollfd> polled;
  for (int fd : hanging)
    polled.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(polled.data(), polled.size(), 0), 0);
  for (int fd : hanging)
    ::close(fd);
  bridge.Stop();
}

}  // namespace
}  // namespace bridge
