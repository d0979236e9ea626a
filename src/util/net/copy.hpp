// The copy loops of tunnels and relays. Memory follows bytes in flight: each step waits until
// the source is readable, then takes a pooled buffer for one read and its write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/net/buffer_pool.hpp"
#include "util/net/conn.hpp"
#include "util/sync/cancellation.hpp"

namespace bridge::util {

struct CopyResult {
  std::int64_t written = 0;
  Error error;  // none when the source ended
};

// Copies until `from` ends: reads at most the pool's buffer size and writes every byte read
// before the next read. `reader` and `writer` are the Conns themselves or counting wrappers of
// them (anything with Read/Write of Conn's form); readiness is asked of `from`, and errors name
// `from` or `to`.
namespace detail {
// Out of line, so that the copy loop's coroutine frame holds no error temporaries: an idle
// tunnel keeps four such frames for as long as it is open.
CopyResult Failed(CopyResult result, std::string_view op, const Conn& conn,
                  boost::system::error_code ec);
}  // namespace detail

template <typename Reader, typename Writer>
boost::asio::awaitable<CopyResult> Copy(Conn& from, Conn& to, Reader& reader, Writer& writer,
                                        BufferPool& pool) {
  std::int64_t written = 0;
  // After a read that filled the buffer more is likely waiting: it is taken at once, without a
  // readiness round trip through the reactor.
  bool try_first = true;
  // Reads and writes that complete at once never pause the loop: every so many, everything
  // else on the event loop takes a turn.
  constexpr int kStepsPerTurn = 16;
  for (int steps = 1;; ++steps) {
    if (steps % kStepsPerTurn == 0) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // A cancelled coroutine's next wait would throw: end here instead.
    if (IsCancelled(co_await boost::asio::this_coro::cancellation_state)) {
      co_return CopyResult{written, Error(boost::asio::error::operation_aborted)};
    }
    IoResult r;
    std::optional<BufferPool::Buffer> buffer;
    if (try_first) {
      buffer.emplace(pool.Get());
      r = reader.TryRead(boost::asio::buffer(buffer->data(), buffer->size()));
      if (r.ec == boost::asio::error::would_block) {
        buffer.reset();
        try_first = false;
        continue;
      }
    } else {
      if (boost::system::error_code ec = co_await from.WaitReadable()) {
        co_return detail::Failed({written, {}}, "read", from, ec);
      }
      buffer.emplace(pool.Get());
      // Readable now: taken without a coroutine where the source can tell.
      r = reader.TryRead(boost::asio::buffer(buffer->data(), buffer->size()));
      if (r.ec == boost::asio::error::would_block)
        r = co_await reader.Read(boost::asio::buffer(buffer->data(), buffer->size()));
    }
    try_first = r.n == buffer->size();
    if (r.n > 0 && IsCancelled(co_await boost::asio::this_coro::cancellation_state)) {
      co_return CopyResult{written, Error(boost::asio::error::operation_aborted)};
    }
    if (r.n > 0) {
      IoResult w = co_await writer.Write(boost::asio::buffer(buffer->data(), r.n));
      written += static_cast<std::int64_t>(w.n);
      if (w.ec) co_return detail::Failed({written, {}}, "write", to, w.ec);
      if (w.n < r.n) co_return CopyResult{written, make_error_code(ConnErrc::short_write)};
    }
    if (r.ec == boost::asio::error::eof) co_return CopyResult{written, {}};
    if (r.ec) co_return detail::Failed({written, {}}, "read", from, r.ec);
  }
}

// A tunnel's direction: copies `from` to `to` until `from` ends, then half-closes `to` so that
// the end passes on while the other direction goes on. The error of a failed read or write
// otherwise.
boost::asio::awaitable<Error> Pipe(ConnPtr from, ConnPtr to, BufferPool& pool);

}  // namespace bridge::util
