// The profiling pages of the diagnostics server, under /debug/pprof/: an index, a CPU profile
// over some seconds and a heap profile (gperftools' formats, which google-pprof reads), an
// execution trace (Chrome's trace-event JSON), the symbol look-up that google-pprof asks a
// remote program for, and a dump of the live tasks. Only loopback clients get them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/client/shared_report.hpp"
#include "util/net/conn.hpp"

namespace bridge::cmd {

struct PageAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // The body instead, when other requests share it.
  std::shared_ptr<const SharedReport::Text> shared;
};

// Whether a "host:port" peer is on this machine (127.0.0.0/8, ::1, or either mapped).
bool IsLoopbackPeer(const std::string& remote);

class ProfilingPages {
 public:
  ProfilingPages();
  // `page` is the path after "/debug/pprof/". While a profile or trace runs, `client` is
  // watched: when it leaves, the profile stops and what it held is freed.
  boost::asio::awaitable<PageAnswer> Serve(const std::string& method, const std::string& page,
                                           const std::string& query, const std::string& body,
                                           util::Conn& client);
  // Answers requests waiting for the tasks with 503, now and from now on.
  void Close();

 private:
  std::atomic<bool> cpu_busy_{false};
  std::atomic<bool> heap_busy_{false};
  std::atomic<bool> trace_busy_{false};
  // One line per task: rendered off the event loop, one rendering at a time.
  SharedReport tasks_;
};

}  // namespace bridge::cmd
