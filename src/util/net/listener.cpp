/*
 * Takes connections from a socket acceptor or from in-process pipes and runs the serve function on
 * each in its own coroutine. A connection passes through Track before it is served, and ServeOne
 * releases and closes it at the end. Track and Close use the same mutex, so a connection racing
 * with Close is either in the set that Close empties or refused. An AcceptLoop must be owned by a
 * shared_ptr and opened before it is started, since its coroutine and its close handler hold
 * references to it.
 */
#include "util/net/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "log/logger.hpp"
#include "util/net/pipe_conn.hpp"
#include "util/net/socket_conn.hpp"
#include "util/text/text.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using unix_protocol = asio::local::stream_protocol;
// Errors come back as values instead of exceptions, so a failed accept reaches the pause below
// rather than ending the coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

ConnPtr MakeConn(asio::ip::tcp::socket socket) {
  return MakeTcpConn(std::move(socket));
}
ConnPtr MakeConn(unix_protocol::socket socket) {
  return MakeUnixConn(std::move(socket));
}

template <typename Protocol>
class AcceptLoop : public Listener {
 public:
  AcceptLoop(asio::io_context& io, Serve serve, const char* task)
      : Listener(std::move(serve), task),
        io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        pause_(strand_) {}

  // Each step runs only if those before it succeeded, and the first error is returned. The address
  // option has to be set before bind to have an effect on it.
  error_code Open(const typename Protocol::endpoint& endpoint) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  void Start() {
    // The coroutine owns a reference, so the loop outlives its callers' pointers until Run
    // returns.
    auto self = std::static_pointer_cast<AcceptLoop>(shared_from_this());
    asio::co_spawn(strand_, Run(self), log::Detached{"listener"});
  }

  std::string Address() const override {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    if (ec) return {};
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      // Read back from the socket, so a listener bound to port 0 reports the port the system
      // chose.
      return std::to_string(endpoint.port());
    } else {
      return endpoint.path();
    }
  }

  std::string path;  // the socket file of a unix-domain listener

 private:
  static asio::awaitable<void> Run(std::shared_ptr<AcceptLoop> self) {
    std::chrono::milliseconds pause{0};
    for (;;) {
      // A fresh strand per socket keeps one connection's handlers in sequence without holding up
      // the accept loop or other connections.
      typename Protocol::socket socket(asio::make_strand(self->io_));
      auto [ec] = co_await self->acceptor_.async_accept(socket, kUseTuple);
      // Checked before the error, so that a Close during the wait ends the loop without a log
      // line; a socket accepted meanwhile closes as it goes out of scope.
      if (self->closed()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Successive failures wait 5, 10, 20 ms and so on to 640 ms, then 1000 ms; one successful
        // accept starts the series over.
        pause = std::min(pause == pause.zero() ? kFirstPause : 2 * pause, kLongestPause);
        log::Process().Error("Accept error: {}; retrying in {}", ec.message(),
                             FormatDuration(std::chrono::nanoseconds(pause).count()));
        self->pause_.expires_after(pause);
        // The result is not needed: if CloseAcceptor cut the wait short, the next accept fails and
        // closed() ends the loop.
        co_await self->pause_.async_wait(kUseTuple);
        continue;
      }
      pause = pause.zero();
      ConnPtr conn = MakeConn(std::move(socket));
      // Close may have run since the check above and already emptied the set, so a refused
      // connection has to be closed here.
      if (!self->Track(conn)) {
        conn->Close();
        co_return;
      }
      asio::co_spawn(conn->get_executor(), ServeOne(self, conn), log::Detached{self->task()});
    }
  }

  void CloseAcceptor() override {
    // The file goes at once, whether or not the loop still runs.
    if (!path.empty()) ::unlink(path.c_str());
    auto self = std::static_pointer_cast<AcceptLoop>(shared_from_this());
    // Close may come from another thread, while Run uses the acceptor and timer on the strand;
    // closing them there keeps the two apart. The captured reference keeps both alive until then.
    asio::dispatch(strand_, [self] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
    });
  }

  asio::io_context& io_;
  // Declared ahead of the acceptor and the timer, which are constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  typename Protocol::acceptor acceptor_;
  asio::steady_timer pause_;
};

}  // namespace

boost::system::result<std::shared_ptr<Listener>> Listener::ListenTcp(
    asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Serve serve, const char* task) {
  auto loop = std::make_shared<AcceptLoop<asio::ip::tcp>>(io, std::move(serve), task);
  if (error_code ec = loop->Open(endpoint)) return ec;
  loop->Start();
  return std::shared_ptr<Listener>(loop);
}

boost::system::result<std::shared_ptr<Listener>> Listener::ListenUnix(asio::io_context& io,
                                                                      const std::string& path,
                                                                      Serve serve,
                                                                      const char* task) {
  ::unlink(path.c_str());
  auto loop = std::make_shared<AcceptLoop<unix_protocol>>(io, std::move(serve), task);
  if (error_code ec = loop->Open(unix_protocol::endpoint(path))) return ec;
  // Set only after a successful bind and before the listener is handed out, as CloseAcceptor reads
  // it without a lock.
  loop->path = path;
  loop->Start();
  return std::shared_ptr<Listener>(loop);
}

bool Listener::Track(const ConnPtr& conn) {
  std::lock_guard lock(mu_);
  // The test and the insertion share one lock; between two, Close could miss the connection.
  if (closed_) return false;
  tracked_.insert(conn);
  return true;
}

void Listener::Release(const ConnPtr& conn) {
  std::lock_guard lock(mu_);
  // Erasing a connection that was released earlier or taken by Close does nothing, so ServeOne can
  // call this regardless.
  tracked_.erase(conn);
}

std::size_t Listener::NumTracked() const {
  std::lock_guard lock(mu_);
  return tracked_.size();
}

bool Listener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Listener::Close() {
  std::unordered_set<ConnPtr> tracked;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock but closed after it, so that a Release reached meanwhile does not
    // wait on a mutex this thread holds.
    tracked.swap(tracked_);
  }
  CloseAcceptor();
  for (const auto& conn : tracked)
    conn->Close();
}

asio::awaitable<void> Listener::ServeOne(std::shared_ptr<Listener> self, ConnPtr conn) {
  // A destructor does the cleanup so that it also runs when serve_ throws. It closes even a
  // connection released earlier: Release only takes it out of Close's reach.
  struct Done {
    Listener& listener;
    const ConnPtr& conn;
    ~Done() {
      listener.Release(conn);
      conn->Close();
    }
  } done{*self, conn};
  co_await self->serve_(conn);
}

PipeListener::PipeListener(Serve serve, const char* task, std::string address, std::size_t capacity)
    : Listener(std::move(serve), task),
      address_(std::move(address)),
      host_(address_.substr(0, address_.rfind(':'))),
      capacity_(capacity) {}

std::shared_ptr<PipeListener> PipeListener::Make(Serve serve, const char* task, std::string address,
                                                 std::size_t capacity) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<PipeListener>(
      new PipeListener(std::move(serve), task, std::move(address), capacity));
}

ConnPtr PipeListener::Connect(asio::any_io_executor executor) {
  // Ports as the system's ephemeral range hands them out; they only tell pipes apart in logs.
  const unsigned port = 32768 + next_port_.fetch_add(1) % 28232;
  PipeEnds ends = MakePipe(executor, capacity_, host_ + ":" + std::to_string(port), address_);
  // Tracked before the task starts, so a Close from here on reaches the served end.
  if (!Track(ends.second)) return nullptr;
  asio::co_spawn(executor, ServeOne(shared_from_this(), ends.second), log::Detached{task()});
  return std::move(ends.first);
}

}  // namespace bridge::util
