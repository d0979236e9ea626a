// Name lookups never wait behind one another. The test runs in network and mount namespaces of
// its own, where /etc/resolv.conf names a loopback server that takes every query and answers
// none: a lookup of a name hangs there, while address literals and /etc/hosts names, and the
// whole bridge's relays, must go on at once. Skips where namespaces cannot be made.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/lookup.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Inside: loopback up, a silent DNS server on it, and resolv.conf pointing there.
struct HungResolver {
  asio::io_context io;
  asio::ip::udp::socket silent{io};
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lookup-test-" + std::to_string(getpid()));

  HungResolver() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    EXPECT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
    // Takes every query and answers none.
    silent.open(asio::ip::udp::v4());
    silent.bind({asio::ip::make_address("127.0.0.1"), 53});
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    EXPECT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
              0)
        << std::strerror(errno);
  }
  ~HungResolver() { std::filesystem::remove_all(dir); }
};

TEST(Lookup, LiteralsAndOtherNamesDoNotWaitBehindAHungLookup) {
  if (!Inside()) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no user, mount and network namespaces here";
    RunInNamespaces("Lookup.LiteralsAndOtherNamesDoNotWaitBehindAHungLookup");
    return;
  }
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

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "20", "-o", "/dev/null", "-w",
                             "%{http_code} %{time_total}"});
  return testing::RunProcess("/usr/bin/curl", args);
}

// The whole bridge: while a browser's request for a name hangs in its lookup, requests to an
// application by address, forwarded and tunnelled, are relayed at once.
TEST(Lookup, TheBridgeRelaysWhileALookupHangs) {
  if (!Inside()) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no user, mount and network namespaces here";
    RunInNamespaces("Lookup.TheBridgeRelaysWhileALookupHangs");
    return;
  }
  HungResolver resolver;
  testing::BackgroundProcess service(kStandin, {"serve"});
  auto word = [](const std::optional<std::string>& line) {
    return line ? line->substr(line->rfind(' ') + 1) : std::string();
  };
  const std::string endpoint = word(service.ReadLine());
  const std::string ingress = word(service.ReadLine());
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = app.ReadLine().value_or("listening ").substr(10);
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
  bridge.Stop();
}

}  // namespace
}  // namespace bridge
