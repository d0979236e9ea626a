#include "util/net/conn_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "log/detached.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

namespace {

// Completes the asio operation with the Conn operation's result. It carries the caller's
// cancellation slot, so that cancelling the caller cancels the Conn operation; and no executor
// of its own, so that co_spawn emits that cancellation at once instead of posting it (Asio 1.81
// posts a pointer to a signal that may be gone by then).
struct Completion {
  Handler handler;
  asio::cancellation_slot slot;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  void operator()(std::exception_ptr e, IoResult r) {
    // An exception from a Conn fails only this operation (and so its connection's exchange);
    // one that a cancellation caused is no failure.
    if (e) {
      if (!CausedByCancellation(e)) log::ReportTaskFailure("connection operation", e);
      r = IoResult{asio::error::operation_aborted, 0};
    }
    auto work_ex = asio::get_associated_executor(handler);
    asio::dispatch(work_ex, [h = std::move(handler), r]() mutable { std::move(h)(r.ec, r.n); });
  }
};

// Runs on the caller's executor, where the caller is now: the operation starts at once, so no
// cancellation can reach it before it runs (Asio 1.81's co_spawn lets an exception escape from
// a coroutine cancelled before its first step).
template <typename Op>
void Start(ConnPtr conn, asio::any_io_executor caller, Handler h, Op op) {
  auto slot = asio::get_associated_cancellation_slot(h);
  asio::co_spawn(caller, op(conn), Completion{std::move(h), slot});
}

asio::awaitable<IoResult> Nothing() {
  co_return IoResult{};
}

}  // namespace

void StartConnRead(ConnPtr conn, asio::mutable_buffer buffer, asio::any_io_executor caller,
                   Handler h) {
  // A zero-size operation completes at once, as on a socket.
  if (buffer.size() == 0) {
    Start(std::move(conn), std::move(caller), std::move(h), [](ConnPtr) { return Nothing(); });
    return;
  }
  Start(std::move(conn), std::move(caller), std::move(h),
        [buffer](ConnPtr c) { return c->Read(buffer); });
}

void StartConnWrite(ConnPtr conn, asio::const_buffer buffer, asio::any_io_executor caller,
                    Handler h) {
  if (buffer.size() == 0) {
    Start(std::move(conn), std::move(caller), std::move(h), [](ConnPtr) { return Nothing(); });
    return;
  }
  Start(std::move(conn), std::move(caller), std::move(h),
        [buffer](ConnPtr c) { return c->Write(buffer); });
}

}  // namespace bridge::util::detail
