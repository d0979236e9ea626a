#include "util/net/conn_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace bridge::util::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

namespace {

template <typename Op>
void Start(ConnPtr conn, Handler h, Op op) {
  auto ex = conn->get_executor();
  // The caller's cancellation reaches the Conn operation through the spawned coroutine.
  auto slot = asio::get_associated_cancellation_slot(h);
  asio::co_spawn(ex, op(conn),
                 asio::bind_cancellation_slot(
                     slot, [h = std::move(h)](std::exception_ptr e, IoResult r) mutable {
                       if (e) r = IoResult{asio::error::operation_aborted, 0};
                       auto work_ex = asio::get_associated_executor(h);
                       asio::dispatch(work_ex,
                                      [h = std::move(h), r]() mutable { std::move(h)(r.ec, r.n); });
                     }));
}

asio::awaitable<IoResult> Nothing() {
  co_return IoResult{};
}

}  // namespace

void StartConnRead(ConnPtr conn, asio::mutable_buffer buffer, Handler h) {
  // A zero-size operation completes at once, as on a socket.
  if (buffer.size() == 0) {
    Start(std::move(conn), std::move(h), [](ConnPtr) { return Nothing(); });
    return;
  }
  Start(std::move(conn), std::move(h), [buffer](ConnPtr c) { return c->Read(buffer); });
}

void StartConnWrite(ConnPtr conn, asio::const_buffer buffer, Handler h) {
  if (buffer.size() == 0) {
    Start(std::move(conn), std::move(h), [](ConnPtr) { return Nothing(); });
    return;
  }
  Start(std::move(conn), std::move(h), [buffer](ConnPtr c) { return c->Write(buffer); });
}

}  // namespace bridge::util::detail
