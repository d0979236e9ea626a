// The diagnostics endpoint: an HTTP server that answers /stats with the report that a handler
// renders, the profiling pages under /debug/pprof/ to clients on this machine, and 404
// everywhere else. It listens on every interface, so it bounds what a client
// may hold: a request head within 10 s, each answer taken within 30 s, an idle keep-alive
// connection 60 s, 64 connections. The report grows with the streams, so it is rendered off the
// event loop, one rendering at a time, which every request that comes meanwhile shares.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/client/profiling.hpp"
#include "cmd/client/shared_report.hpp"
#include "util/net/listener.hpp"

namespace bridge::cmd {

struct DiagnosticsSettings {
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // A client that does not take an answer within this time loses its connection.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::size_t max_connections = 64;
  // A report not rendered within this time is answered with 503.
  std::chrono::nanoseconds report_timeout = std::chrono::seconds(30);
};

// The body of a page, rendered into memory before anything is sent; sets the status.
using StatsRenderer = std::function<std::string(int& status)>;

class DiagnosticsServer : public std::enable_shared_from_this<DiagnosticsServer> {
 public:
  // Listens on `endpoint`; null when it cannot (the program goes on without it), with the
  // reason in `error` when given.
  static std::shared_ptr<DiagnosticsServer> Start(boost::asio::io_context& io,
                                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                                  DiagnosticsSettings settings = {},
                                                  boost::system::error_code* error = nullptr);
  // Until this is called, /stats answers 404 like any other path. `render` runs on a thread of
  // the server's own, never on the event loop, and never twice at once.
  void SetStats(StatsRenderer render);
  // Another page (/healthz, /readyz, /metrics) for every client, like /stats.
  void SetPage(std::string path, StatsRenderer render,
               std::string content_type = "text/plain; charset=utf-8");
  // Stops listening, closes the connections and answers requests waiting for a report with 503.
  void Close();
  int Port() const;

 private:
  explicit DiagnosticsServer(DiagnosticsSettings settings) : settings_(settings) {}
  boost::asio::awaitable<void> Serve(util::ConnPtr conn);
  std::string Respond(const std::string& path, bool keep_alive, bool head);
  SharedReport::Text RenderStats();

  DiagnosticsSettings settings_;
  std::shared_ptr<util::Listener> listener_;
  std::mutex mu_;
  StatsRenderer stats_;
  struct Page {
    StatsRenderer render;
    std::string content_type;
  };
  std::map<std::string, Page> pages_by_path_;  // under mu_
  ProfilingPages pages_;
  // Last: destroyed first, while what the rendering reads is still there.
  SharedReport stats_report_{[this] { return RenderStats(); }};
};

}  // namespace bridge::cmd
