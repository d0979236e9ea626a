/*
 * Implements cancellation scopes that form a tree, and the waits and callbacks attached to them.
 * Context, CancelFunc and Registration are handles that share a Scope, which keeps its callbacks
 * by id until it ends or they are removed. Ending a scope runs its callbacks, and a child is
 * attached to its parent as just such a callback. A coroutine's wait is one too: it posts the
 * completion to the waiter's executor.
 */
#include "util/sync/context.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge {
namespace detail {

class Scope {
 public:
  explicit Scope(bool cancellable) : cancellable_(cancellable) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  ~Scope() {
    // Otherwise a long-lived parent would collect the callbacks of children that are gone. After
    // Cancel the id is 0 and Remove does nothing.
    if (parent_) parent_->Remove(parent_registration_);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

  void Cancel() {
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (!cancellable_ || done_.load(std::memory_order_relaxed)) return;
      // Set under the lock that Add takes, so a callback is either stored in time for the swap or
      // sees the ended scope and runs in Add. None is lost or run twice.
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
    }
    // Runs without the lock, since a callback may come back to this scope: a child's Cancel calls
    // Remove on its parent, which would deadlock on mu_.
    for (auto& [id, callback] : callbacks)
      callback();
    // Once ended, the parent need not remember this child any more.
    if (parent_) {
      parent_->Remove(parent_registration_);
      parent_registration_ = 0;
    }
  }

  // Returns 0 when the scope has ended already; the callback has then run.
  std::uint64_t Add(std::function<void()> callback) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }

  // Does not wait for callbacks that Cancel has already swapped out, so one of them may still run
  // after this returns.
  void Remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  void AttachTo(const std::shared_ptr<Scope>& parent, const std::shared_ptr<Scope>& self) {
    // A scope that cannot be cancelled would never run the callback, so the child stays without a
    // parent.
    if (!parent->cancellable_) return;
    parent_ = parent;
    // The child owns its parent, so the parent may hold the child only weakly; two strong pointers
    // would keep both alive.
    std::weak_ptr<Scope> weak = self;
    parent_registration_ = parent->Add([weak] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }

 private:
  const bool cancellable_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
  std::shared_ptr<Scope> parent_;
  std::uint64_t parent_registration_ = 0;
};

namespace {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitOp {
  explicit WaitOp(util::PendingOp<void(boost::system::error_code)> o)
      : op(std::move(o)),
        executor(
            boost::asio::prefer(op.Executor(), boost::asio::execution::outstanding_work.tracked)) {}
  util::PendingOp<void(boost::system::error_code)> op;  // on executor only
  // Keeps the executor's context running while the wait is pending; read from any thread.
  const boost::asio::any_io_executor executor;
  std::atomic<bool> finished{false};
  std::shared_ptr<Scope> scope;
  std::mutex mu;  // guards registration, which the scope may fire before it is stored
  std::uint64_t registration = 0;
};

// Completes the wait on the handler's own executor, whichever side (scope end or the
// operation's cancellation) comes first; the other side then finds it finished.
void Finish(const std::shared_ptr<WaitOp>& op, boost::system::error_code ec) {
  // Must post, not dispatch: StartContextWait holds op->mu when an ended scope calls this at once,
  // and running inline would lock that mutex twice.
  boost::asio::post(op->executor, [op, ec] {
    // Both sides may have posted; the handler may be invoked only once.
    if (op->finished.exchange(true)) return;
    std::uint64_t registration;
    {
      std::lock_guard lock(op->mu);
      registration = op->registration;
    }
    // The scope's callback owns the operation and the operation owns the scope; removing the
    // callback breaks that cycle.
    op->scope->Remove(registration);
    op->op.Invoke(ec);
  });
}

std::shared_ptr<Scope> BackgroundScope() {
  static const auto scope = std::make_shared<Scope>(false);
  return scope;
}

std::shared_ptr<const log::Logger> DisabledLogger() {
  static const auto logger = std::make_shared<const log::Logger>();
  return logger;
}

}  // namespace

void StartContextWait(std::shared_ptr<Scope> scope, boost::asio::any_io_executor executor,
                      Handler handler) {
  auto op = std::make_shared<WaitOp>(
      util::PendingOp<void(boost::system::error_code)>(std::move(handler), std::move(executor)));
  op->scope = scope;
  op->op.OnCancel(
      [op](boost::asio::cancellation_type) { Finish(op, boost::asio::error::operation_aborted); });
  // Held across Add, so that a Finish running on another thread waits until the registration id is
  // stored.
  std::lock_guard lock(op->mu);
  op->registration = scope->Add([op] { Finish(op, {}); });
}

}  // namespace detail

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc has no scope and does nothing.
  if (scope_) scope_->Cancel();
}

Context::Context() : scope_(detail::BackgroundScope()), logger_(detail::DisabledLogger()) {}

Context::Context(std::shared_ptr<detail::Scope> scope, std::shared_ptr<const log::Logger> logger)
    : scope_(std::move(scope)), logger_(std::move(logger)) {}

Context Context::WithLogger(log::Logger logger) const {
  return Context(scope_, std::make_shared<const log::Logger>(std::move(logger)));
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto child = std::make_shared<detail::Scope>(true);
  child->AttachTo(scope_, child);
  if (scope_->Done()) child->Cancel();
  return {Context(child, logger_), CancelFunc(child)};
}

bool Context::Done() const {
  return scope_->Done();
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  std::uint64_t id = scope_->Add(std::move(callback));
  // The scope had already ended and Add ran the callback on this thread, so there is nothing to
  // remove later.
  if (id == 0) return {};
  return Registration(scope_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : scope_(std::move(other.scope_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Removes the callback held so far; without the self-check, self-assignment would drop its own
    // registration.
    Reset();
    scope_ = std::move(other.scope_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  Reset();
}

void Context::Registration::Reset() {
  if (scope_) scope_->Remove(id_);
  scope_.reset();
  id_ = 0;
}

}  // namespace bridge
