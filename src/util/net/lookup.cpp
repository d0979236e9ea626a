#include "util/net/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The error of a failed getaddrinfo, as asio's resolver gives it.
error_code LookupError(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SYSTEM:
      return error_code(errno, boost::system::system_category());
    default:
      return asio::error::no_recovery;
  }
}

LookupResult RunGetaddrinfo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  LookupResult result;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    result.ec = LookupError(rc);
    return result;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    result.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  if (result.endpoints.empty()) result.ec = asio::error::host_not_found;
  return result;
}

// One lookup: queued, then run by a worker. It completes once, by the worker's answer or by its
// caller's cancellation, whichever comes first.
struct Job {
  Job(std::string h, std::string p, PendingOp<void(LookupResult)> o)
      : host(std::move(h)), port(std::move(p)), op(std::move(o)) {}

  const std::string host;
  const std::string port;
  std::mutex mu;
  // Under mu; taken by whoever completes. It keeps the caller's io_context running while the
  // lookup is outstanding.
  PendingOp<void(LookupResult)> op;

  // The operation, if the job is still outstanding; nothing of the io_context stays with the
  // job after this, which a worker may hold past its end.
  std::optional<PendingOp<void(LookupResult)>> Take() {
    std::lock_guard lock(mu);
    std::optional<PendingOp<void(LookupResult)>> taken;
    if (op.Pending()) taken.emplace(std::move(op));
    return taken;
  }
  bool Outstanding() {
    std::lock_guard lock(mu);
    return op.Pending();
  }
};

// The pool's state, shared with its threads, which may outlive the service while they wait for
// getaddrinfo: at shutdown every job gives up its handler, so nothing touches the io_context.
struct Pool {
  std::mutex mu;
  std::deque<std::shared_ptr<Job>> queue;
  std::unordered_set<std::shared_ptr<Job>> live;
  std::size_t threads = 0;
  std::size_t running = 0;  // threads inside getaddrinfo
  bool shut_down = false;
  // Enough for a page's worth of names that a silent DNS server never answers (each holds its
  // thread for the resolver's time-outs) beside the ones that resolve; beyond it they queue.
  static constexpr std::size_t kMaxThreads = 256;
};

void Forget(Pool& pool, const std::shared_ptr<Job>& job) {
  std::lock_guard lock(pool.mu);
  pool.live.erase(job);
}

void Worker(std::shared_ptr<Pool> pool) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(pool->mu);
      if (pool->queue.empty() || pool->shut_down) {
        --pool->threads;
        return;
      }
      job = std::move(pool->queue.front());
      pool->queue.pop_front();
      ++pool->running;
    }
    if (job->Outstanding()) {
      LookupResult result = RunGetaddrinfo(job->host, job->port);
      // Handed over on the caller's executor, where the cancellation slot may be cleared.
      std::lock_guard lock(job->mu);
      if (job->op.Pending()) {
        asio::post(job->op.Executor(), [pool, job, result = std::move(result)]() mutable {
          auto taken = job->Take();
          if (!taken) return;
          Forget(*pool, job);
          taken->Invoke(std::move(result));
        });
      }
    }
    std::lock_guard lock(pool->mu);
    --pool->running;
  }
}

class LookupService : public asio::execution_context::service {
 public:
  using key_type = LookupService;
  static inline asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context)
      : asio::execution_context::service(context), pool_(std::make_shared<Pool>()) {}

  void Start(std::shared_ptr<Job> job) {
    {
      std::weak_ptr<Job> weak = job;
      std::weak_ptr<Pool> weak_pool = pool_;
      std::lock_guard lock(job->mu);
      job->op.OnCancel([weak, weak_pool](asio::cancellation_type) {
        auto j = weak.lock();
        if (!j) return;
        auto taken = j->Take();
        if (!taken) return;
        if (auto p = weak_pool.lock()) Forget(*p, j);
        // Still queued, it is skipped; running, its answer is dropped.
        taken->Post(LookupResult{asio::error::operation_aborted, {}});
      });
    }
    bool spawn = false;
    {
      std::lock_guard lock(pool_->mu);
      if (pool_->shut_down) return;
      pool_->live.insert(job);
      pool_->queue.push_back(std::move(job));
      // A thread for every queued lookup, up to the bound; one between two lookups of its own
      // takes the next at once.
      const std::size_t free_threads = pool_->threads - pool_->running;
      if (pool_->threads < Pool::kMaxThreads && free_threads < pool_->queue.size()) {
        ++pool_->threads;
        spawn = true;
      }
    }
    if (!spawn) return;
    try {
      std::thread(Worker, pool_).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a process or thread limit): the queue waits for the threads
      // there are; with none, its lookups fail now rather than wait for nobody.
      std::deque<std::shared_ptr<Job>> orphans;
      {
        std::lock_guard lock(pool_->mu);
        --pool_->threads;
        if (pool_->threads == 0) orphans.swap(pool_->queue);
      }
      for (const auto& orphan : orphans) {
        auto taken = orphan->Take();
        Forget(*pool_, orphan);
        if (!taken) continue;
        taken->PostFromAnyThread(LookupResult{asio::error::try_again, {}});
      }
    }
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<Job>> live;
    {
      std::lock_guard lock(pool_->mu);
      pool_->shut_down = true;
      pool_->queue.clear();
      live.swap(pool_->live);
    }
    // The handlers go with the io_context, as those of asio's own operations do.
    for (const auto& job : live)
      (void)job->Take();
  }

  std::shared_ptr<Pool> pool_;
};

asio::awaitable<LookupResult> RunOnPool(asio::any_io_executor executor, std::string host,
                                        std::string port) {
  auto& service = asio::use_service<LookupService>(asio::query(executor, asio::execution::context));
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(
      [&](auto handler) {
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor);
        auto job = std::make_shared<Job>(
            std::move(host), std::move(port),
            PendingOp<void(LookupResult)>(std::move(handler), std::move(caller),
                                          PendingOp<void(LookupResult)>::Work::tracked));
        service.Start(std::move(job));
      },
      asio::use_awaitable);
}

}  // namespace

std::optional<asio::ip::address> ParseAddressLiteral(std::string_view host) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

asio::awaitable<LookupResult> LookupHost(asio::any_io_executor executor, std::string host,
                                         std::string port, LookupSettings settings) {
  if (auto literal = ParseAddressLiteral(host)) {
    unsigned long number = 0;
    bool numeric = !port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) number = std::stoul(port);
    if (numeric && number <= 65535) {
      co_return LookupResult{{}, {tcp::endpoint(*literal, static_cast<unsigned short>(number))}};
    }
  }
  asio::steady_timer timer(executor, settings.timeout);
  auto raced = co_await (RunOnPool(executor, std::move(host), std::move(port)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return LookupResult{asio::error::timed_out, {}};
  co_return std::get<0>(std::move(raced));
}

}  // namespace bridge::util
