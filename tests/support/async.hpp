// Helpers for tests of coroutine code: run a body to its end on an io_context, socket pairs
// as Conns, a Conn that splits reads into pieces, and a logger that keeps its lines.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "util/net/conn.hpp"
#include "util/sync/context.hpp"

namespace bridge::testing {

// Runs `body` on `io` until it and everything it started have finished (or `limit` passed,
// which fails the test). Rethrows the body's exception.
void RunCoroutine(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// Suspends the calling coroutine for `d`.
boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// Two connected unix-domain sockets as Conns, both on one strand of `io`.
std::pair<util::ConnPtr, util::ConnPtr> ConnPair(boost::asio::io_context& io);
// Two connected loopback TCP sockets as Conns, both on one strand of `io`.
std::pair<util::ConnPtr, util::ConnPtr> TcpPair(boost::asio::io_context& io);

// Delivers at most `max_piece` bytes per read (1, 2, 3, 1, 2, 3, ... when 3).
util::ConnPtr Chunked(util::ConnPtr inner, std::size_t max_piece = 3);

// A logger whose lines (JSON) are kept; safe to use from several threads.
struct LogCapture {
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store = std::make_shared<Store>();
  void Clear();
  log::Logger logger(log::Level level = log::Level::Trace) const;
  Context context(log::Level level = log::Level::Trace) const;
  // Messages of the captured records, in order (the JSON "message" member, unescaped).
  std::vector<std::string> messages() const;
  bool Has(const std::string& message) const;
};

}  // namespace bridge::testing

// ASSERT_* return from the function, which a coroutine cannot; these co_return instead.
#define CO_ASSERT_TRUE(condition)             \
  if (!(condition)) {                         \
    ADD_FAILURE() << "expected: " #condition; \
    co_return;                                \
  }
