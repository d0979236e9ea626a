#include "util/net/copy.hpp"

#include <vector>

#include <boost/asio/error.hpp>

namespace bridge::util {

boost::asio::awaitable<Error> Pipe(ConnPtr from, ConnPtr to) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    IoResult r = co_await from->Read(boost::asio::buffer(buf));
    if (r.n > 0) {
      IoResult w = co_await to->Write(boost::asio::buffer(buf.data(), r.n));
      if (w.ec) co_return Error(w.ec);
    }
    if (r.ec == boost::asio::error::eof) {
      to->CloseWrite();
      co_return Error{};
    }
    if (r.ec) co_return Error(r.ec);
  }
}

}  // namespace bridge::util
