#include "util/net/copy.hpp"

namespace bridge::util {

boost::asio::awaitable<Error> Pipe(ConnPtr from, ConnPtr to, BufferPool& pool) {
  CopyResult r = co_await Copy(*from, *to, *from, *to, pool);
  if (!r.error) to->CloseWrite();
  co_return r.error;
}

}  // namespace bridge::util
