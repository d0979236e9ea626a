// TLS client over any Conn (a direct connection, or a tunnel through a proxy).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/conn.hpp"

namespace bridge::util {

struct TlsResult {
  ConnPtr conn;
  Error error;
};
// Runs the handshake (SNI and host-name check for `server_name`) before returning.
boost::asio::awaitable<TlsResult> TlsClientOverConn(ConnPtr inner,
                                                    std::shared_ptr<boost::asio::ssl::context> context,
                                                    std::string server_name);

}  // namespace bridge::util
