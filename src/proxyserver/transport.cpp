#include "proxyserver/transport.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/net/hostport.hpp"
#include "util/net/http_connect_dialer.hpp"
#include "util/net/strand_conn.hpp"
#include "util/net/tls_conn.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;

Transport::Lease::~Lease() {
  if (!owner) return;
  if (conn) conn->Close();
  owner->Abandon(key);
}

void Transport::Abandon(const std::string& key) {
  std::lock_guard lock(mu_);
  HostPool& pool = pools_[key];
  --pool.total;
  WakeOne(pool);
  if (Unused(pool)) pools_.erase(key);
}

std::string Route::Key() const {
  std::string key = scheme + "://" + util::JoinHostPort(host, port);
  if (proxy) key += " via " + proxy->host_and_port;
  return key;
}

// The timer lives on a strand of its own and is armed only while `sweeping_` is set (under the
// transport's `mu_`), so there is one check at a time. `owner` is cleared (under `mu`) when the
// transport goes, and a check in progress holds `mu`, so it never outlives the transport.
struct Transport::Sweeper {
  explicit Sweeper(asio::io_context& io, std::chrono::nanoseconds interval, Transport* owner)
      : strand(asio::make_strand(io)), timer(strand), interval(interval), owner(owner) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // on the strand
  std::chrono::nanoseconds interval;
  bool stopped = false;  // on the strand
  std::mutex mu;
  Transport* owner;  // under mu
};

Transport::Transport(asio::io_context& io, DialHook dial, std::shared_ptr<asio::ssl::context> tls,
                     TransportSettings settings)
    : io_(io),
      dial_(std::move(dial)),
      tls_(std::move(tls)),
      settings_(settings),
      // A check at least every 10 ms: a smaller interval would only spin.
      sweeper_(std::make_shared<Sweeper>(
          io,
          std::max<std::chrono::nanoseconds>(settings.idle_check_interval,
                                             std::chrono::milliseconds(10)),
          this)) {}

// A timer still pending finds no owner and ends. The io_context must outlive the transport (the
// timer and its strand belong to it).
Transport::~Transport() {
  std::lock_guard lock(sweeper_->mu);
  sweeper_->owner = nullptr;
}

void Transport::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (auto& [key, pool] : pools_) {
      for (auto& lease : pool.idle) {
        lease->conn->Close();
        --pool.total;
        WakeOne(pool);
      }
      pool.idle.clear();
    }
  }
  // A check already due finds the transport shut down; a re-arming posted after this is skipped.
  asio::post(sweeper_->strand, [sweeper = sweeper_] {
    sweeper->stopped = true;
    sweeper->timer.cancel();
  });
}

void Transport::ArmSweeper(std::shared_ptr<Sweeper> sweeper) {
  asio::post(sweeper->strand, [sweeper] {
    if (sweeper->stopped) return;
    sweeper->timer.expires_after(sweeper->interval);
    sweeper->timer.async_wait([sweeper](boost::system::error_code ec) {
      if (ec) return;
      bool again;
      {
        std::lock_guard lock(sweeper->mu);
        again = sweeper->owner && sweeper->owner->SweepIdle();
      }
      if (again) ArmSweeper(sweeper);
    });
  });
}

bool Transport::SweepIdle() {
  std::lock_guard lock(mu_);
  DropStaleIdle();
  sweeping_ = !shut_down_ && std::any_of(pools_.begin(), pools_.end(),
                                         [](const auto& p) { return !p.second.idle.empty(); });
  return sweeping_;
}

std::shared_ptr<asio::ssl::context> Transport::TlsContext() {
  std::call_once(tls_once_, [this] {
    if (!tls_) tls_ = util::MakeClientTlsContext();
  });
  return tls_;
}

asio::awaitable<util::DialResult> Transport::Open(const Route& route) {
  // Dialled, tunnelled and handshaken on the connection's own strand, not the requester's.
  asio::any_io_executor strand = asio::make_strand(io_);
  util::DialResult opened = co_await asio::co_spawn(
      strand, OpenOn(strand, route),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (opened.conn) opened.conn = util::OnOwnExecutor(opened.conn);
  co_return opened;
}

asio::awaitable<util::DialResult> Transport::OpenOn(asio::any_io_executor executor, Route route) {
  const std::string origin = util::JoinHostPort(route.host, route.port);
  util::DialResult dialed;
  if (route.proxy) {
    // The proxy's own address; an http proxy without a port is reached on port 80.
    std::string port = route.proxy->port.empty() ? "80" : route.proxy->port;
    dialed = co_await dial_(executor, "tcp", util::JoinHostPort(route.proxy->host, port));
    if (dialed.error) co_return dialed;
    if (route.scheme == "https") {
      dialed = co_await util::http_connect::ConnectThrough(dialed.conn, origin);
      if (dialed.error) co_return dialed;
    }
  } else {
    dialed = co_await dial_(executor, "tcp", origin);
    if (dialed.error) co_return dialed;
  }
  if (route.scheme == "https") {
    auto tls = util::MakeTlsClient(dialed.conn, TlsContext(), route.host);
    (void)tls->SetWriteDeadline(std::chrono::steady_clock::now() + settings_.tls_handshake_timeout);
    util::Error error = co_await tls->Handshake();
    (void)tls->SetWriteDeadline(util::kNoDeadline);
    if (error) {
      tls->Close();
      co_return util::DialResult{nullptr, error};
    }
    co_return util::DialResult{tls, {}};
  }
  co_return dialed;
}

void Transport::DropStaleIdle() {
  const auto now = std::chrono::steady_clock::now();
  for (auto p = pools_.begin(); p != pools_.end();) {
    HostPool& pool = p->second;
    for (auto it = pool.idle.begin(); it != pool.idle.end();) {
      Lease& lease = **it;
      if (now - lease.idle_since < settings_.idle_timeout && !lease.conn->ReadReady()) {
        ++it;
        continue;
      }
      lease.conn->Close();
      it = pool.idle.erase(it);
      --pool.total;
      WakeOne(pool);
    }
    p = Unused(pool) ? pools_.erase(p) : std::next(p);
  }
}

asio::awaitable<Transport::Acquired> Transport::Acquire(const Route& route, bool fresh) {
  const std::string key = route.Key();
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      // Connections the server has closed meanwhile are not handed out; nor do they linger.
      DropStaleIdle();
      HostPool& pool = pools_[key];
      if (!fresh && !pool.idle.empty()) {
        std::unique_ptr<Lease> lease = std::move(pool.idle.back());
        pool.idle.pop_back();
        lease->reused = true;
        lease->owner = this;
        co_return Acquired{std::move(lease), {}};
      }
      if (fresh && !pool.idle.empty()) {
        // Make room by dropping an idle connection rather than waiting.
        pool.idle.front()->conn->Close();
        pool.idle.pop_front();
        --pool.total;
      }
      if (pool.total < settings_.max_conns_per_host) {
        ++pool.total;
      } else {
        wait = true;
      }
    }
    if (wait) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, &key, fresh](auto handler) {
            std::lock_guard lock(mu_);
            HostPool& pool = pools_[key];
            Waiter waiter(std::move(handler));
            // A place freed since the check: the wake-up for it has come and gone, so go
            // round again at once instead of waiting for the next one.
            if (pool.total < settings_.max_conns_per_host || (!fresh && !pool.idle.empty())) {
              waiter.PostFromAnyThread();
              return;
            }
            pool.waiters.push_back(std::move(waiter));
          },
          asio::use_awaitable);
      continue;
    }
    // The place taken above goes back unless a lease holds it, also after an exception.
    struct Place {
      Transport& transport;
      const std::string& key;
      bool kept = false;
      ~Place() {
        if (!kept) transport.Abandon(key);
      }
    } place{*this, key};
    util::DialResult opened = co_await Open(route);
    if (opened.error) co_return Acquired{nullptr, opened.error};
    auto lease = std::make_unique<Lease>(settings_.max_buffered);
    lease->conn = opened.conn;
    lease->key = key;
    lease->owner = this;
    place.kept = true;
    co_return Acquired{std::move(lease), {}};
  }
}

void Transport::Release(std::unique_ptr<Lease> lease, bool reusable) {
  if (!lease) return;
  lease->owner = nullptr;
  const std::string key = lease->key;
  std::lock_guard lock(mu_);
  DropStaleIdle();
  HostPool& pool = pools_[key];
  if (reusable && !shut_down_ && pool.idle.size() < settings_.max_idle_per_host) {
    lease->idle_since = std::chrono::steady_clock::now();
    lease->buffer.consume(lease->buffer.size());
    // An idle connection keeps no buffer that a large response head grew.
    if (lease->buffer.capacity() > settings_.read_buffer) lease->buffer.shrink_to_fit();
    pool.idle.push_back(std::move(lease));
    if (!sweeping_) {
      sweeping_ = true;
      ArmSweeper(sweeper_);
    }
  } else {
    lease->conn->Close();
    --pool.total;
  }
  WakeOne(pool);
  if (Unused(pool)) pools_.erase(key);
}

void Transport::WakeOne(HostPool& pool) {
  if (pool.waiters.empty()) return;
  Waiter w(std::move(pool.waiters.front()));
  pool.waiters.pop_front();
  w.PostFromAnyThread();
}

}  // namespace bridge::proxyserver
