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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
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

// A connection to the service's ingress (so a stream of its own) that has sent a GET of the
// app's `path`, every step bounded; -1 when that failed.
int Open(const sockaddr_in& ingress, const std::string& path, const std::string& app) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET http://" + app + path + " HTTP/1.1\r\nHost: " + app + "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ingress), sizeof ingress) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET of the app's /plain through the ingress; true when the app's body came back.
bool RelayOne(const sockaddr_in& ingress, const std::string& app) {
  const int fd = Open(ingress, "/plain", app);
  if (fd < 0) return false;
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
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

// The stand-in service (its line per stream event is read by the process's own reader).
struct Service {
  testing::BackgroundProcess process{kStandin, {"serve"}};
  std::string endpoint = testing::LastWord(process.ReadLine());
  std::string ingress = testing::LastWord(process.ReadLine());
};

// A FIFO held open for reading, so that the program's side opens at once.
struct Fifo {
  std::string path = ::testing::TempDir() + "/log-pipe-" + std::to_string(::getpid());
  int reader = -1;
  Fifo() {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) == 0)
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() {
    if (reader >= 0) ::close(reader);
    ::unlink(path.c_str());
  }
};

// A line as standard error has it: a JSON record whole, a line of the logger's own ("log: "),
// or one of the multiplexer's or the local proxy's ("2006/01/02 15:04:05 ...").
bool WholeLine(const std::string& line) {
  if (line.rfind("{\"level\":\"", 0) == 0) return line.back() == '}';
  if (line.rfind("log: ", 0) == 0) return true;
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':';
}

// Reads `reader` until a line holds `until` (or, with an empty one, to the end), at most
// `limit`; the lines read, and how many of them were not whole.
struct Lines {
  std::vector<std::string> lines;
  std::size_t broken = 0;
  // The first line that holds `text`, or an empty one.
  std::string Find(const std::string& text) const {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }
  bool Has(const std::string& text) const { return !Find(text).empty(); }
};
Lines ReadLines(int reader, const std::string& until, std::chrono::seconds limit) {
  Lines got;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    bool found = false;
    for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
      got.lines.push_back(text.substr(0, nl));
      if (!WholeLine(got.lines.back())) ++got.broken;
      if (!until.empty() && got.lines.back().find(until) != std::string::npos) found = true;
    }
    if (found) break;
  }
  return got;
}

// The service, an app behind the bridge, and the program at debug level with its standard
// error a FIFO that the test reads only when it says so.
class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    app_address_ = testing::LastWord(app_.ReadLine());
    ASSERT_FALSE(app_address_.empty());
    const auto colon = service_.ingress.rfind(':');
    ASSERT_NE(colon, std::string::npos) << service_.ingress;
    ingress_.sin_family = AF_INET;
    ingress_.sin_port =
        htons(static_cast<unsigned short>(std::stoi(service_.ingress.substr(colon + 1))));
    ASSERT_EQ(::inet_pton(AF_INET, service_.ingress.substr(0, colon).c_str(), &ingress_.sin_addr),
              1);
    ASSERT_GE(fifo_.reader, 0) << fifo_.path;
    bridge_ = std::make_unique<testing::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>" + fifo_.path, kBinary, "-t",
                                 "demo-token", "-b", service_.endpoint, "--tls=false",
                                 "--log-level", "DEBUG", "--log-format", "JSON"},
        std::map<std::string, std::string>{{"BRIDGE_DIAGNOSTICS_PORT", "0"}});
    // Connected once a request goes through (a loaded machine may take a while to start it).
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = RelayOne(ingress_, app_address_);
      if (!connected) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(connected);
    // The log that names the port the system picked is not read yet: the port is the one the
    // program listens on with every address.
    port_ = testing::WildcardListenerPort(bridge_->pid());
    ASSERT_NE(port_, 0);
  }
  // Stopped before the FIFO's reader closes.
  void TearDown() override { bridge_.reset(); }

  Service service_;
  testing::BackgroundProcess app_{kStandin, {"app"}};
  std::string app_address_;
  sockaddr_in ingress_{};
  Fifo fifo_;
  int port_ = 0;
  std::unique_ptr<testing::BackgroundProcess> bridge_;
};

const std::string kDroppedCounter = "bridge_log_records_dropped_total";

// Well past what the pipe and the queue behind it hold, the bridge relays every request; the
// records it could not write are counted, and once the pipe is read they come out whole, then
// the line that reports the drops.
TEST_F(LogPipe, AStandardErrorNobodyReadsHoldsNoRelay) {
  // More than 2,000 requests, and on until records have been dropped (how many bytes a request
  // logs is not this test's business).
  int relayed = 0;
  double dropped = 0;
  for (int round = 0; round < 40 && (relayed < 2500 || dropped <= 0); ++round) {
    const int ok = RelayMany(ingress_, app_address_, 500);
    relayed += ok;
    ASSERT_EQ(ok, 500) << "after " << relayed << " requests";
    if (relayed >= 2500) dropped = Counter(port_, kDroppedCounter);
  }
  EXPECT_GT(dropped, 0) << relayed << " requests relayed";
  std::printf("%d requests relayed, %.0f records dropped\n", relayed, dropped);

  Lines read = ReadLines(fifo_.reader, kReport, 60s);
  const std::string report = read.Find(kReport);
  ASSERT_FALSE(report.empty()) << read.lines.size() << " lines read";
  EXPECT_EQ(report.rfind("log: ", 0), 0u) << report;
  const double reported = std::stod(report.substr(5));
  EXPECT_GT(reported, 0) << report;
  EXPECT_GE(Counter(port_, kDroppedCounter), reported);
  EXPECT_EQ(read.broken, 0u);
  EXPECT_TRUE(read.Has("Diagnostics served at")) << read.lines.size();
  EXPECT_TRUE(RelayOne(ingress_, app_address_));

  // The pipe stalls again and more than it holds, but well within the bound, waits in the
  // queue. A transfer holds the drain that the first SIGTERM starts; the second ends the program
  // at once, and its last line still reaches a reader who comes back within the exit's wait.
  ASSERT_EQ(RelayMany(ingress_, app_address_, 600), 600);
  const int slow = Open(ingress_, "/drip?n=100&ms=100", app_address_);
  char first[64];
  ASSERT_GT(::recv(slow, first, sizeof first, 0), 0);
  ::kill(bridge_->pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  ::kill(bridge_->pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  read = ReadLines(fifo_.reader, "", 30s);
  EXPECT_EQ(bridge_->Wait(30s), 128 + SIGTERM);
  ::close(slow);
  EXPECT_TRUE(read.Has("Received SIGTERM again, stopping now")) << read.lines.size();
  EXPECT_EQ(read.broken, 0u);
}

// A standard error that never drains does not hold the program's end either: the exit's wait
// for it is bounded.
TEST_F(LogPipe, AStandardErrorThatNeverDrainsDoesNotHoldTheExit) {
  // Enough to fill the pipe.
  ASSERT_EQ(RelayMany(ingress_, app_address_, 1000), 1000);
  ::kill(bridge_->pid(), SIGTERM);
  EXPECT_EQ(bridge_->Wait(30s), 0);
}

// A reader of standard error that goes away (a log pipe's other end, a terminal closed) ends no
// relay and not the program: its records are lost, and it goes on serving.
TEST_F(LogPipe, AStandardErrorWhoseReaderLeftEndsNothing) {
  ::close(fifo_.reader);
  fifo_.reader = -1;
  EXPECT_EQ(RelayMany(ingress_, app_address_, 100), 100);
  EXPECT_FALSE(bridge_->Ended());
  ::kill(bridge_->pid(), SIGTERM);
  EXPECT_EQ(bridge_->Wait(30s), 0);
}

}  // namespace
}  // namespace bridge
