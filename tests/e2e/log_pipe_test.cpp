// The real program with its standard error a pipe that nobody reads, at debug level: the relays
// go on, and the records that did not fit are counted and reported once the pipe is read.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace bridge {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = BRIDGE_CLIENT_BINARY;
const std::string kStandin = STANDIN_BINARY;

const std::string kReport = " records dropped while standard error was not taking them";

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "--max-time", "10"});
  return testing::RunProcess("/usr/bin/curl", args);
}

// "HOST:PORT" from the last word of a "listening ..." line.
std::string LastWord(const std::optional<std::string>& line) {
  return line ? line->substr(line->rfind(' ') + 1) : std::string();
}

// One GET of the app's /plain through the service's ingress on a connection of its own (so a
// stream of its own), every step bounded; true when the app's body came back.
bool RelayOne(const sockaddr_in& ingress, const std::string& app) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ingress), sizeof ingress) == 0) {
    const std::string request =
        "GET http://" + app + "/plain HTTP/1.1\r\nHost: " + app + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.size() >= 10 &&
         answer.compare(answer.size() - 10, 10, "plain body") == 0;
}

// `count` requests from a few clients at once; how many succeeded. After the first failure the
// rest are not tried (a stuck bridge would make each wait out its time-out).
int RelayMany(const sockaddr_in& ingress, const std::string& app, int count) {
  std::atomic<int> next{0}, ok{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (!failed && next.fetch_add(1) < count) {
        if (RelayOne(ingress, app)) {
          ++ok;
        } else {
          failed = true;
        }
      }
    });
  }
  for (auto& t : clients)
    t.join();
  return ok;
}

// The value of the counter `name` on /metrics, or -1 when it is not there.
double Counter(int port, const std::string& name) {
  const std::string page = Curl({"http://127.0.0.1:" + std::to_string(port) + "/metrics"}).out;
  const std::string key = "\n" + name + " ";
  const auto at = page.find(key);
  return at == std::string::npos ? -1 : std::stod(page.substr(at + key.size()));
}

// The stand-in service, whose line per stream event is read and thrown away.
struct Service {
  testing::BackgroundProcess process{kStandin, {"serve"}};
  std::string endpoint = LastWord(process.ReadLine());
  std::string ingress = LastWord(process.ReadLine());
  std::atomic<bool> done{false};
  std::thread drain{[this] {
    while (!done)
      if (!process.ReadLine(200ms)) std::this_thread::sleep_for(10ms);
  }};
  ~Service() {
    done = true;
    drain.join();
  }
};

// A FIFO held open for reading, so that the program's side opens at once.
struct Fifo {
  std::string path = ::testing::TempDir() + "/log-pipe-" + std::to_string(::getpid());
  int reader = -1;
  Fifo() {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) == 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~Fifo() {
    if (reader >= 0) ::close(reader);
    ::unlink(path.c_str());
  }
};

TEST(LogPipe, AStandardErrorNobodyReadsHoldsNoRelay) {
  Service service;
  const std::string& endpoint = service.endpoint;
  const std::string& ingress_text = service.ingress;
  testing::BackgroundProcess app(kStandin, {"app"});
  const std::string app_address = LastWord(app.ReadLine());
  ASSERT_FALSE(app_address.empty());

  sockaddr_in ingress{};
  ingress.sin_family = AF_INET;
  const auto colon = ingress_text.rfind(':');
  ASSERT_NE(colon, std::string::npos) << ingress_text;
  ingress.sin_port = htons(static_cast<unsigned short>(std::stoi(ingress_text.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, ingress_text.substr(0, colon).c_str(), &ingress.sin_addr), 1);

  // Standard error, read only at the end.
  Fifo fifo;
  ASSERT_GE(fifo.reader, 0) << fifo.path;
  const int reader = fifo.reader;
  const int port = testing::FreeLoopbackPort();
  testing::BackgroundProcess bridge(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" 2>" + fifo.path, kBinary, "-t", "demo-token", "-b", endpoint,
       "--tls=false", "--log-level", "DEBUG"},
      {{"NO_COLOR", "1"},
       {"BRIDGE_DIAGNOSTICS_PORT", std::to_string(port)},
       {"BRIDGE_DIAGNOSTICS_ADDRESS", "127.0.0.1"}});

  // Connected once a request goes through (a loaded machine may take a while to start it).
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = RelayOne(ingress, app_address);
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);

  // Well past what the pipe and the queue behind it hold: more than 2,000 requests, and on
  // until records have been dropped (how many bytes a request logs varies little, but is not
  // this test's business).
  const std::string dropped_counter = "bridge_log_records_dropped_total";
  int relayed = 0;
  double dropped = 0;
  for (int round = 0; round < 40 && (relayed < 2500 || dropped <= 0); ++round) {
    const int ok = RelayMany(ingress, app_address, 500);
    relayed += ok;
    ASSERT_EQ(ok, 500) << "after " << relayed << " requests";
    if (relayed >= 2500) dropped = Counter(port, dropped_counter);
  }
  EXPECT_GT(dropped, 0) << relayed << " requests relayed";
  std::printf("%d requests relayed, %.0f records dropped\n", relayed, dropped);

  // Reading resumes: the queued records come out, each one whole, then the report of the drops.
  std::string text, report;
  std::size_t broken = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (report.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
      const std::string line = text.substr(0, nl);
      if (line.find(kReport) != std::string::npos) report = line;
      if (line.find("\"level\":") != std::string::npos &&
          (line.rfind("{\"level\":\"", 0) != 0 || line.back() != '}'))
        ++broken;
    }
  }
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.rfind("log: ", 0), 0u) << report;
  const double reported = std::stod(report.substr(5));
  EXPECT_GT(reported, 0) << report;
  EXPECT_GE(Counter(port, dropped_counter), reported);
  EXPECT_EQ(broken, 0u);
  // And the bridge still relays.
  EXPECT_TRUE(RelayOne(ingress, app_address));
}

}  // namespace
}  // namespace bridge
