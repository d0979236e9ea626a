// Ports for tests without check-then-bind races: a program that can bind port 0 is asked to and
// reports the port it got; these cover the rest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace bridge::testing {

// A loopback port held bound and never listened on: a connection to it is refused, and no other
// program can take the port while this lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether process `pid` itself holds a listening TCP socket on `port`.
bool HoldsListener(int pid, int port);
// The port of a TCP socket that `pid` listens on with the wildcard address (0.0.0.0 or ::), as
// a bridge's diagnostics server does by default; 0 when there is none.
int WildcardListenerPort(int pid);

// A program that must be told its port (tinyproxy, microsocks), started on ports that are free
// until the program itself holds a listener on one; another program that took the port first
// makes it fail to bind, and the next port is tried.
struct ServerOnPort {
  std::unique_ptr<BackgroundProcess> process;
  int port = 0;
};
ServerOnPort StartOnFreePort(const std::string& program,
                             const std::function<std::vector<std::string>(int port)>& args);

// tinyproxy on loopback, allowing loopback clients, with its configuration in `dir`.
ServerOnPort StartTinyproxy(const std::string& dir, int max_clients = 20);

// The diagnostics port that a bridge started with BRIDGE_DIAGNOSTICS_PORT=0 reports in its
// "Diagnostics served at" line (its standard error merged into `bridge`'s output); 0 when the
// line does not come within `timeout`. Lines before it are skipped.
int ReadDiagnosticsPort(BackgroundProcess& bridge,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same, from a line of the bridge's log; 0 when it is not that line.
int DiagnosticsPortIn(const std::string& line);

}  // namespace bridge::testing
