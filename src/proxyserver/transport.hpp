// The HTTP client transport of the local proxy: upstream connections per destination (directly
// or through the application proxy, TLS for https), at most 200 per host, reused when idle.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxyserver/settings.hpp"
#include "util/net/dialer.hpp"
#include "util/sync/pending_op.hpp"

namespace bridge::proxyserver {

// Where one request goes: the origin, and the proxy that carries it if any.
struct Route {
  std::string scheme;                   // "http" or "https"
  std::string host;                     // origin host, without brackets
  std::string port;                     // origin port
  std::optional<util::ProxyUrl> proxy;  // the application proxy, when the request goes through it
  std::string Key() const;
};

class Transport {
 public:
  // `tls` verifies https origins; when null, a context with the system trust store is made at
  // the first https request (loading the trust store costs memory that most bridges never use).
  // Connections are opened on strands of `io` of their own, since requests of different
  // client connections use them one after another.
  Transport(boost::asio::io_context& io, DialHook dial,
            std::shared_ptr<boost::asio::ssl::context> tls, TransportSettings settings = {});
  ~Transport();

  // An upstream connection checked out for one exchange. One dropped without Release (its
  // exchange ended by an exception) closes its connection and gives its place back; it must not
  // outlive its transport.
  struct Lease {
    explicit Lease(std::size_t buffer_limit) : buffer(buffer_limit) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    util::ConnPtr conn;
    // What was read beyond a message; bounded, so that no line of a response (a chunk's size
    // and extensions, a trailer) can grow it without end.
    boost::beast::flat_buffer buffer;
    std::string key;
    bool reused = false;
    std::chrono::steady_clock::time_point idle_since;
    // Set while checked out.
    Transport* owner = nullptr;
  };
  struct Acquired {
    std::unique_ptr<Lease> lease;
    util::Error error;
  };
  // An idle connection when one is there (unless `fresh`), else a new one within the per-host
  // limit, waiting for a free place when the limit is reached.
  boost::asio::awaitable<Acquired> Acquire(const Route& route, bool fresh = false);
  // Gives the connection back for reuse, or lets it go.
  void Release(std::unique_ptr<Lease> lease, bool reusable);
  // Closes the idle connections and ends the background check; later releases close theirs.
  void Shutdown();

 private:
  // A caller waiting for a free place; woken from whichever thread frees one.
  using Waiter = util::PendingOp<void()>;
  struct HostPool {
    std::size_t total = 0;  // dialling, in use and idle
    std::deque<std::unique_ptr<Lease>> idle;
    std::deque<Waiter> waiters;
  };
  boost::asio::awaitable<util::DialResult> Open(const Route& route);
  boost::asio::awaitable<util::DialResult> OpenOn(boost::asio::any_io_executor strand, Route route);
  void WakeOne(HostPool& pool);
  // A checked-out connection that is gone without Release.
  void Abandon(const std::string& key);
  // A destination with nothing open, idle or waiting is forgotten, so that the table holds
  // only live destinations however many are asked for.
  static bool Unused(const HostPool& pool) {
    return pool.total == 0 && pool.idle.empty() && pool.waiters.empty();
  }
  // Closes idle connections that their server has closed or that idled too long; under mu_.
  void DropStaleIdle();
  // The background check of idle connections: a timer that runs while any is idle, so that
  // connections closed by their servers do not wait in CLOSE-WAIT for the next request.
  struct Sweeper;
  static void ArmSweeper(std::shared_ptr<Sweeper> sweeper);
  // Runs one check; whether connections are still idle.
  bool SweepIdle();

  boost::asio::io_context& io_;
  DialHook dial_;
  std::shared_ptr<boost::asio::ssl::context> TlsContext();

  std::once_flag tls_once_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  TransportSettings settings_;
  std::mutex mu_;
  std::map<std::string, HostPool> pools_;
  bool shut_down_ = false;  // under mu_
  bool sweeping_ = false;   // under mu_: a check of idle connections is due
  std::shared_ptr<Sweeper> sweeper_;
};

}  // namespace bridge::proxyserver
