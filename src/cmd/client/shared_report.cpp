/*
 * Builds a text on a single background thread and hands the same shared, immutable result to each
 * request that waited for it. A request queues a waiter under the mutex and raises `building`; the
 * thread wakes, builds with the mutex released, then lowers the flag and answers the queue. A
 * waiter can be completed by the finished build, by cancellation or by Close, and whoever empties
 * its operation under the mutex is the one that answers.
 */
#include "cmd/client/shared_report.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge::cmd {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
using Result = std::shared_ptr<const SharedReport::Text>;
using Op = util::PendingOp<void(Result)>;

// One request; its operation is taken once, under the report's lock, by whoever answers it.
struct Waiter {
  std::optional<Op> op;
};
}  // namespace

struct SharedReport::State {
  explicit State(Build b) : build(std::move(b)) {}

  const Build build;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool closed = false;
  bool building = false;  // asked for or running: the waiters get its text
  std::list<std::shared_ptr<Waiter>> waiters;
  std::thread thread;  // started by the first request

  // Under mu. Completions are posted under it, so that nothing reaches an io_context once Close
  // has returned.
  void Answer(const Result& result) {
    for (const auto& waiter : waiters) {
      if (waiter->op) waiter->op->PostFromAnyThread(result);
      // A cancel handler may already hold this waiter while it blocks on the mutex; the empty
      // operation tells it that the answer has gone out.
      waiter->op.reset();
    }
    waiters.clear();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return closed || building; });
      if (closed) return;
      // Requests, cancellations and Close need the mutex during a slow build. `building` stays
      // true meanwhile, so a request that comes one second into a three-second build joins it and
      // gets its text two seconds later.
      lock.unlock();
      Result result;
      try {
        result = std::make_shared<const Text>(build());
      } catch (const std::exception& e) {
        result = std::make_shared<const Text>(
            Text{500, fmt::format("the report could not be built: {}\n", e.what())});
      }
      lock.lock();
      building = false;
      // Close has already answered the queue with null, so this result is dropped.
      if (closed) return;
      Answer(result);
    }
  }

  static void Start(const std::shared_ptr<State>& state, Op op) {
    auto waiter = std::make_shared<Waiter>();
    std::unique_lock lock(state->mu);
    // Run returns only once the report is closed, so on an open report a joinable thread is still
    // serving.
    bool running = !state->closed && state->thread.joinable();
    if (!state->closed && !running) {
      try {
        // The raw pointer is enough because the destructor joins the thread before it lets go of
        // the state.
        state->thread = std::thread([raw = state.get()] { raw->Run(); });
        running = true;
      } catch (const std::system_error&) {
        // No thread to be had: this request gets nothing, a later one tries again.
      }
    }
    if (!running) {
      lock.unlock();
      op.Post(nullptr);
      return;
    }
    waiter->op.emplace(std::move(op));
    std::weak_ptr<State> weak_state = state;
    std::weak_ptr<Waiter> weak_waiter = waiter;
    waiter->op->OnCancel([weak_state, weak_waiter](asio::cancellation_type) {
      auto state = weak_state.lock();
      auto waiter = weak_waiter.lock();
      if (!state || !waiter) return;
      std::optional<Op> taken;
      {
        std::lock_guard lock(state->mu);
        if (waiter->op) taken.emplace(std::move(*waiter->op));
        waiter->op.reset();
        // Leaves the queue under the same lock that took the operation, so a later Answer cannot
        // meet this waiter.
        state->waiters.remove(waiter);
      }
      // The build goes on for the others, or for nobody: it ends unseen.
      if (taken) taken->Post(nullptr);
    });
    state->waiters.push_back(std::move(waiter));
    if (!state->building) {
      state->building = true;
      // A thread just started may not be waiting yet; it then finds the flag set at its first
      // check, so a missed notification loses nothing.
      state->wake.notify_one();
    }
  }
};

SharedReport::SharedReport(Build build) : state_(std::make_shared<State>(std::move(build))) {}

SharedReport::~SharedReport() {
  Close();
  // Joining before Close would hang, since Run loops until `closed` is set. Without any request
  // there is no thread to join.
  if (state_->thread.joinable()) state_->thread.join();
}

void SharedReport::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->Answer(nullptr);
  state_->wake.notify_all();
}

std::size_t SharedReport::Waiting() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(),
                                                [](const auto& w) { return w->op.has_value(); }));
}

asio::awaitable<std::shared_ptr<const SharedReport::Text>> SharedReport::Get(
    util::SteadyTime deadline) {
  auto wait = [](std::shared_ptr<State> state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [state](auto handler) { State::Start(state, Op(std::move(handler), Op::Work::tracked)); },
        asio::use_awaitable);
  };
  if (deadline == util::kNoDeadline) co_return co_await wait(state_);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side finishes first cancels the other. When the timer wins, the cancel handler takes
  // the waiter out of the queue, and index 1 becomes null below.
  auto winner = co_await (wait(state_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (winner.index() != 0) co_return nullptr;
  co_return std::get<0>(std::move(winner));
}

}  // namespace bridge::cmd
