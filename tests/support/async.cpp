/*
 * Runs coroutines to their end from plain test code and supplies what they work on: connected
 * socket pairs, a connection that cuts reads short, and captured logs. RunCoroutine drives the
 * caller's io_context on the calling thread, so the pairs, whose sockets live on that context,
 * make progress only while it runs. A LogCapture and the loggers it hands out share one Store
 * behind a mutex.
 */
#include "support/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "util/net/forwarding_conn.hpp"
#include "util/net/socket_conn.hpp"

namespace bridge::testing {

namespace asio = boost::asio;

void RunCoroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                  std::chrono::milliseconds limit) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  // An earlier run may have left `io` stopped, and run_for would then return at once without
  // running the new coroutine.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // The deadline is looked at between slices, so a limit of 1000 ms can take about 1050 ms.
    io.run_for(std::chrono::milliseconds(50));
  }
  if (!finished) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
    io.stop();
    return;
  }
  // Let tasks it started wind down.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  if (failure) std::rethrow_exception(failure);
}

// Uses the caller's own executor, so the caller resumes where it ran before. A cancelled wait
// throws, as use_awaitable turns errors into exceptions.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::pair<util::ConnPtr, util::ConnPtr> ConnPair(asio::io_context& io) {
  auto strand = asio::make_strand(io);
  asio::local::stream_protocol::socket a(strand), b(strand);
  asio::local::connect_pair(a, b);
  return {util::MakeUnixConn(std::move(a)), util::MakeUnixConn(std::move(b))};
}

std::pair<util::ConnPtr, util::ConnPtr> TcpPair(asio::io_context& io) {
  auto strand = asio::make_strand(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(strand), b(strand);
  // Connecting before accepting works on one thread: the kernel completes the connection into the
  // listener's queue, where accept() finds it.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {util::MakeTcpConn(std::move(a)), util::MakeTcpConn(std::move(b))};
}

namespace {
class ChunkedConn : public util::ForwardingConn {
 public:
  ChunkedConn(util::ConnPtr inner, std::size_t max) : ForwardingConn(std::move(inner)), max_(max) {}
  asio::awaitable<util::IoResult> Read(asio::mutable_buffer buffer) override {
    // `max_` must be at least 1, as it is a divisor. With 3, the fifth read has turn_ = 4 and gets
    // 1 + 4 % 3 = 2 bytes at most.
    std::size_t piece = 1 + (turn_++ % max_);
    co_return co_await inner()->Read(asio::buffer(buffer.data(), std::min(piece, buffer.size())));
  }

 private:
  std::size_t max_;
  std::size_t turn_ = 0;
};
}  // namespace

util::ConnPtr Chunked(util::ConnPtr inner, std::size_t max_piece) {
  return std::make_shared<ChunkedConn>(std::move(inner), max_piece);
}

log::Logger LogCapture::logger(log::Level level) const {
  // The sink holds its own reference to the store, so a logger may outlive the LogCapture.
  auto sink = store;
  return log::Logger(
      [sink](std::string_view line) {
        std::lock_guard lock(sink->mu);
        sink->lines.emplace_back(line);
        return std::error_code();
      },
      log::Format::Json, level);
}

void LogCapture::Clear() {
  std::lock_guard lock(store->mu);
  store->lines.clear();
}

Context LogCapture::context(log::Level level) const {
  return Context().WithLogger(logger(level));
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(store->mu);
    // Copies under the lock and parses after it, so threads that log are not held up by the
    // parsing.
    lines = store->lines;
  }
  std::vector<std::string> out;
  for (const auto& line : lines) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto* message = value.as_object().if_contains("message");
    // A record without a string message still yields an empty entry, while lines that are not JSON
    // objects are left out.
    out.push_back(message && message->is_string() ? std::string(message->as_string()) : "");
  }
  return out;
}

bool LogCapture::Has(const std::string& message) const {
  for (const auto& m : messages()) {
    // The whole message must match; a part of it does not count.
    if (m == message) return true;
  }
  return false;
}

}  // namespace bridge::testing
