// The handshake on every new connection to the bridge endpoint: one JSON Auth frame out, one
// JSON AuthResp frame back.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/client_options.hpp"
#include "messages/multiplex_connection.hpp"
#include "util/error/error.hpp"
#include "util/sync/context.hpp"
#include "util/text/uuid.hpp"

namespace bridge::client {

struct AuthSettings {
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds response_timeout = std::chrono::seconds(30);
};

// The texts the service's bridge servers learn about the platform.
inline constexpr const char* kOs = "linux";
const char* BuildArch();

struct AuthResult {
  util::Uuid server_uuid{};  // zero on failure
  util::Error error;
};

// The read deadline set for the response stays in place afterwards.
boost::asio::awaitable<AuthResult> AuthenticateWithServer(const Context& ctx,
                                                          const config::ClientOptions& options,
                                                          messages::MultiplexConnection& connection,
                                                          AuthSettings settings = {});

}  // namespace bridge::client
