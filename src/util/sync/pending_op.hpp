// One suspended asynchronous operation, as a hand-written wait keeps it: the completion handler,
// the executor it completes on and the operation's cancellation slot. Every such wait in the
// program holds its waiters as these, so that Asio 1.81's pitfalls are handled in one place:
// - any_completion_handler's move assignment recurses forever: handlers here are moved only by
//   construction, and a PendingOp cannot be assigned;
// - the executor and the slot are read before the handler is wrapped, and a cancellation hook is
//   assigned only after it (wrapping takes the handler's slot over);
// - completion is never run inline by a completer that may hold state the woken coroutine
//   changes: it is posted to the waiter's executor.
#pragma once

#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace bridge::util {

template <typename Signature>
class PendingOp;

template <typename... Args>
class PendingOp<void(Args...)> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  // Whether a pending operation keeps its executor's context running (as Asio's own operations
  // do) while nothing else would, for example while a thread of our own works for it.
  enum class Work { untracked, tracked };

  PendingOp() = default;
  template <typename CompletionHandler>
  explicit PendingOp(CompletionHandler&& handler, Work work = Work::untracked)
      : PendingOp(std::forward<CompletionHandler>(handler),
                  boost::asio::get_associated_executor(handler), work) {}
  // For a handler already type-erased, whose own executor type is not an io executor.
  template <typename CompletionHandler>
  PendingOp(CompletionHandler&& handler, boost::asio::any_io_executor executor,
            Work work = Work::untracked)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        executor_(Track(std::move(executor), work)),
        handler_(std::forward<CompletionHandler>(handler)) {}
  PendingOp(PendingOp&& other) noexcept
      : slot_(std::exchange(other.slot_, {})),
        executor_(std::move(other.executor_)),
        handler_(std::move(other.handler_)) {}
  PendingOp(const PendingOp&) = delete;
  PendingOp& operator=(const PendingOp&) = delete;
  PendingOp& operator=(PendingOp&&) = delete;

  // Still waiting to be completed.
  bool Pending() const { return static_cast<bool>(handler_); }
  const boost::asio::any_io_executor& Executor() const { return executor_; }

  // Runs `hook(cancellation_type)` when the operation is cancelled; it runs on the waiter's
  // executor. The hook must not outlive what it refers to: completing removes it.
  template <typename Hook>
  void OnCancel(Hook&& hook) {
    if (slot_.is_connected()) slot_.assign(std::forward<Hook>(hook));
  }

  // Completes on the waiter's executor. Call it on that executor (the waiter's strand, where
  // its cancellation runs): the cancellation hook is removed at once. Nothing once completed.
  void Post(Args... args) {
    if (!handler_) return;
    ClearSlot();
    boost::asio::post(executor_, [h = Handler(std::move(handler_)),
                                  a = std::make_tuple(std::move(args)...)]() mutable {
      std::apply(std::move(h), std::move(a));
    });
    executor_ = {};
  }

  // Completes on the waiter's executor from any thread; the cancellation hook is removed there,
  // on the thread that may run it.
  void PostFromAnyThread(Args... args) {
    if (!handler_) return;
    boost::asio::any_io_executor executor = std::move(executor_);
    boost::asio::post(executor, [h = Handler(std::move(handler_)), slot = std::exchange(slot_, {}),
                                 a = std::make_tuple(std::move(args)...)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::apply(std::move(h), std::move(a));
    });
  }

  // Completes now. Only on the waiter's executor, from code that holds no state the woken
  // coroutine may change (typically a function already posted there).
  void Invoke(Args... args) {
    if (!handler_) return;
    ClearSlot();
    Handler h(std::move(handler_));
    executor_ = {};
    std::move(h)(std::move(args)...);
  }

 private:
  static boost::asio::any_io_executor Track(boost::asio::any_io_executor executor, Work work) {
    if (work == Work::untracked) return executor;
    return boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  }
  void ClearSlot() {
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
  }

  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor executor_;
  Handler handler_;
};

}  // namespace bridge::util
