/*
 * Builds the errors of the copy loop and runs one tunnel direction, half-closing the target only
 * after a copy that ended without error.
 */
#include "util/net/copy.hpp"

namespace bridge::util {

CopyResult detail::Failed(CopyResult result, std::string_view op, const Conn& conn,
                          boost::system::error_code ec) {
  result.error = NetError(op, conn, ec);
  return result;
}

boost::asio::awaitable<Error> Pipe(ConnPtr from, ConnPtr to, BufferPool& pool) {
  CopyResult r = co_await Copy(*from, *to, *from, *to, pool);
  // After a failed copy `to` is not half-closed; the error goes back to the caller instead.
  if (!r.error) to->CloseWrite();
  co_return r.error;
}

}  // namespace bridge::util
