#include "util/conn.hpp"

namespace bridge::util {

boost::asio::awaitable<IoResult> ReadFull(Conn& conn, boost::asio::mutable_buffer buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    IoResult r = co_await conn.Read(buffer + total);
    total += r.n;
    if (r.ec) {
      // An error that arrives together with the last missing bytes does not matter.
      if (total == buffer.size()) break;
      co_return IoResult{r.ec, total};
    }
  }
  co_return IoResult{{}, total};
}

}  // namespace bridge::util
