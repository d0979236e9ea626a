#include "util/net/strand_conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/net/forwarding_conn.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;

class StrandConn : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  asio::awaitable<IoResult> Read(asio::mutable_buffer b) override {
    co_return co_await Hop(&Conn::Read, b);
  }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override {
    co_return co_await Hop(&Conn::Write, b);
  }
  asio::awaitable<boost::system::error_code> WaitReadable() override {
    co_return co_await Hop(&Conn::WaitReadable);
  }

 private:
  static IoResult Aborted(IoResult*) { return IoResult{asio::error::operation_aborted, 0}; }
  static boost::system::error_code Aborted(boost::system::error_code*) {
    return asio::error::operation_aborted;
  }

  // The operation runs as a task on the connection's executor, which this coroutine awaits
  // without passing its cancellation on (Asio 1.81's co_spawn mishandles a cancellation from
  // another executor); a cancellation closes the connection instead, which ends the task.
  // Only trivially copyable values cross the co_await: GCC 12 destroys a capturing lambda
  // temporary of a co_await expression twice.
  template <typename R, typename... Args>
  asio::awaitable<R> Hop(asio::awaitable<R> (Conn::*op)(Args...), Args... args) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(state)) co_return Aborted(static_cast<R*>(nullptr));
    Conn* conn = inner().get();
    // The close runs on the connection's executor, where its operation runs.
    CancelHook hook(state.slot(), [keep = inner()](asio::cancellation_type) {
      asio::post(keep->get_executor(), [keep] { keep->Close(); });
    });
    R result = co_await asio::co_spawn(
        conn->get_executor(), (conn->*op)(args...),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (hook.fired()) co_return Aborted(static_cast<R*>(nullptr));
    co_return result;
  }
};

}  // namespace

ConnPtr OnOwnExecutor(ConnPtr inner) {
  return std::make_shared<StrandConn>(std::move(inner));
}

}  // namespace bridge::util
