// MultiplexConnection: framed control messages over one connection (8-byte little-endian length,
// then the payload), with a send lock, a receive lock, per-write deadlines, a size check on
// receipt, send timings, and the server clock offset learned at authentication.
//
// Its coroutines run on the wrapped connection's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "messages/records.hpp"
#include "messages/typed_codec.hpp"
#include "util/error/error.hpp"
#include "util/net/conn.hpp"
#include "util/sync/async_mutex.hpp"
#include "util/sync/context.hpp"
#include "util/text/gotime.hpp"

namespace bridge::multiplexer {
class Session;
}

namespace bridge::messages {

inline constexpr std::int64_t kMaxFrameSize = 131072;

enum class MessagesErrc { invalid_size = 1 };
const boost::system::error_category& messages_category();
boost::system::error_code make_error_code(MessagesErrc e);

class MultiplexConnection {
 public:
  // `type_ids` numbers the typed form's types; a table of its own when none is given.
  MultiplexConnection(util::ConnPtr conn, Context ctx, std::shared_ptr<TypeIds> type_ids = nullptr);

  util::Conn& conn() { return *conn_; }
  const util::ConnPtr& conn_ptr() const { return conn_; }
  const Context& context() const { return ctx_; }

  boost::asio::awaitable<util::Error> WriteMsgJson(const Message& record,
                                                   std::chrono::nanoseconds timeout);
  // Ping or Pong only; anything else fails before a byte is written.
  boost::asio::awaitable<util::Error> WriteMsgTyped(const Message& record,
                                                    std::chrono::nanoseconds timeout);

  struct JsonRead {
    std::optional<Message> record;
    util::Error error;
  };
  // `kind` is "Auth", "Ping", "Pong" or "AuthResp"; anything else fails without reading.
  boost::asio::awaitable<JsonRead> ReadMsgJson(std::string_view kind);
  boost::asio::awaitable<Unpacked> ReadMsg();

  // Records server time minus local time and logs it.
  void ComputeTimeOffset(const util::Time& server_time);
  util::Time GetServerTime() const;
  std::int64_t ServerTimeOffset() const { return server_time_offset_.load(); }

  // Waits for a send in progress, then closes the connection; the session is left alone.
  boost::asio::awaitable<util::Error> Close();

  // The multiplexing session over this connection; safe to read while another task sets it.
  std::shared_ptr<multiplexer::Session> Session() const;
  void SetSession(std::shared_ptr<multiplexer::Session> session);

 private:
  boost::asio::awaitable<util::Error> sendDataSync(std::string_view payload,
                                                   std::chrono::nanoseconds timeout);
  struct Frame {
    std::string payload;
    util::Error error;
  };
  boost::asio::awaitable<Frame> readMsgShared();

  util::ConnPtr conn_;
  Context ctx_;
  mutable std::mutex session_mu_;
  std::shared_ptr<multiplexer::Session> session_;
  util::AsyncMutex send_mutex_;
  util::AsyncMutex receive_mutex_;
  // The ids of the typed form; the ping and pong tasks both send.
  std::shared_ptr<TypeIds> type_ids_;
  std::atomic<std::int64_t> server_time_offset_{0};
};

}  // namespace bridge::messages

template <>
struct boost::system::is_error_code_enum<bridge::messages::MessagesErrc> : std::true_type {};
