// The client's side of the control stream: answers every Ping with a Pong, sends a Ping of its
// own every 30 s, turns each Pong into a latency reading and hands its server status on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "messages/multiplex_connection.hpp"
#include "messages/records.hpp"
#include "util/error/error.hpp"
#include "util/net/conn.hpp"
#include "util/sync/context.hpp"
#include "util/text/gotime.hpp"
#include "util/text/uuid.hpp"

namespace bridge::mux {

struct PingSettings {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds ping_write_timeout = std::chrono::seconds(29);
  std::chrono::nanoseconds pong_write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
};

using StatusSupplier = std::function<messages::Status()>;
// Unix seconds of the Pong's arrival, the answering server's UUID, its status.
using ServerStatusCallback =
    std::function<void(std::int64_t unix_seconds, const util::Uuid& server, messages::Status)>;
using PongNotification = std::function<void()>;

struct PingHandlerArgs {
  std::int64_t organization_id = 0;
  std::string bridge_name;
  StatusSupplier status_supplier;
  ServerStatusCallback server_status_callback;
  util::Uuid own_uuid{};
  PongNotification pong_notification;
  // Called for every message read from the server (Ping or Pong): the server is alive.
  std::function<void()> message_notification;
  PingSettings settings;
  // The client's table of typed-form type ids; a table of its own when none is given.
  std::shared_ptr<messages::TypeIds> type_ids;
};

// Whole milliseconds from `sent` to `now` on the wall clock, truncated toward zero.
std::int64_t LatencyMilliseconds(const util::Time& now, const util::Time& sent);

// Runs the pinger and the consumer until both have ended; returns the earliest error.
// Runs on the connection's executor.
boost::asio::awaitable<util::Error> PingHandler(util::ConnPtr connection, Context ctx,
                                                PingHandlerArgs args);

// Handles one incoming message, or one idle read time-out.
boost::asio::awaitable<util::Error> consumeFromMultiplexedConnection(
    messages::MultiplexConnection& connection, const Context& ctx, const PingHandlerArgs& args);

}  // namespace bridge::mux
