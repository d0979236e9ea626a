/*
 * Finds out which TCP ports a process listens on and starts servers on ports that are free.
 * Listeners come from /proc: the socket inodes among a process's descriptors are matched with the
 * kernel's TCP tables, so a port counts only if that very process holds it. StartOnFreePort builds
 * on this: it guesses a port, starts the program, and polls until the program listens there or
 * ends. StartTinyproxy supplies the configuration for such a start, and the last functions read a
 * port from a log line instead.
 */
#include "support/ports.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bridge::testing {

namespace {

// A loopback port that nothing is bound to just now; only a first guess, which the callers
// check.
int UnboundLoopbackPort() {
  // The probe gives the port up again on return, so another program may take it before the
  // caller's does.
  ClosedPort probe;
  return probe.port();
}

// The inodes of the sockets among the descriptors of `pid`.
std::set<std::string> SocketInodes(int pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  // A process that is gone, or whose descriptors may not be listed, yields an empty set and so no
  // listeners.
  if (!d) return inodes;
  while (dirent* entry = readdir(d)) {
    char target[256];
    const std::string path = dir + "/" + entry->d_name;
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // Entries that are not links, such as "." and "..", fail here and are passed over.
    if (n <= 0) continue;
    target[n] = '\0';
    std::string text(target);
    // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are
    // taken from position 8, giving "12345".
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  closedir(d);
  return inodes;
}

}  // namespace

ClosedPort::ClosedPort() {
  // Close-on-exec keeps started programs from inheriting the descriptor, which would hold the port
  // beyond this object's life.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, so bind picks a free one and getsockname reads back which. There is
  // no listen(), hence connections are refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

namespace {

// Calls `each` with the local address (as /proc/net writes it: hexadecimal, in the kernel's
// byte order) and the port of every listening TCP socket that `pid` holds.
void ForEachListener(int pid, const std::function<void(const std::string&, int)>& each) {
  const std::set<std::string> inodes = SocketInodes(pid);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.find(':');
      // State 0A marks a listening socket. The inode test ties the row to `pid`, as the tables
      // also list the sockets of other processes.
      if (state != "0A" || colon == std::string::npos || !inodes.count(inode)) continue;
      // The port is hexadecimal: "0100007F:1F90" gives the address "0100007F" and the port 8080.
      each(local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
}

}  // namespace

bool HoldsListener(int pid, int port) {
  bool held = false;
  ForEachListener(pid, [&](const std::string&, int p) { held = held || p == port; });
  return held;
}

int WildcardListenerPort(int pid) {
  int port = 0;
  ForEachListener(pid, [&](const std::string& address, int p) {
    // The wildcard address is written as zeros alone, in both tables. With several such listeners,
    // the last one found is returned.
    if (address.find_first_not_of('0') == std::string::npos) port = p;
  });
  return port;
}

ServerOnPort StartOnFreePort(const std::string& program,
                             const std::function<std::vector<std::string>(int port)>& args) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = UnboundLoopbackPort();
    // `args` is called anew for each attempt, so the arguments and any file it writes carry the
    // new port.
    auto process = std::make_unique<BackgroundProcess>(program, args(port));
    // Until it listens, or has given up on the port (it ends when the bind fails).
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (HoldsListener(process->pid(), port)) return {std::move(process), port};
      // An early end is taken as a failed bind, and the next port is tried without waiting out the
      // 10 s.
      if (process->Ended()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  throw std::runtime_error(program + " did not listen on any of 20 ports");
}

ServerOnPort StartTinyproxy(const std::string& dir, int max_clients) {
  return StartOnFreePort("/usr/bin/tinyproxy", [&](int port) {
    const std::string conf = dir + "/tinyproxy.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                        << "MaxClients " << max_clients
                        << "\nLogLevel Critical\nUser root\nGroup root\n";
    // -d keeps tinyproxy in the foreground; as a daemon, the listener would belong to another pid
    // than the one being watched.
    return std::vector<std::string>{"-d", "-c", conf};
  });
}

int DiagnosticsPortIn(const std::string& line) {
  const std::string prefix = "Diagnostics served at http://localhost:";
  const auto at = line.find(prefix);
  if (at == std::string::npos) return 0;
  // atoi stops at the first character that is not a digit, so text after the port does no harm.
  return std::atoi(line.c_str() + at + prefix.size());
}

int ReadDiagnosticsPort(BackgroundProcess& bridge, std::chrono::milliseconds timeout) {
  auto line = bridge.ReadLineWith("Diagnostics served at ", timeout);
  return line ? DiagnosticsPortIn(*line) : 0;
}

}  // namespace bridge::testing
