/*
 * Sends and receives length-prefixed messages over one connection. A write encodes its record
 * first, then takes the send lock for the header and payload; a read holds the receive lock for
 * one whole frame and decodes after the lock's scope has ended. As the two locks are separate, a
 * send and a receive can overlap, while frames in the same direction cannot mix. The session
 * pointer has a mutex of its own, and the clock offset is atomic.
 */
#include "messages/multiplex_connection.hpp"

#include <fmt/format.h>

#include "messages/json_codec.hpp"
#include "metrics/metrics.hpp"
#include "trace/trace.hpp"
#include "util/text/text.hpp"

namespace bridge::messages {
namespace {

namespace asio = boost::asio;
using util::Error;
using Clock = std::chrono::steady_clock;

class MessagesCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.messages"; }
  std::string message(int) const override { return "invalid size"; }
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The length being logged may be negative. Negating it as an unsigned number avoids overflow for
// the smallest value, which prints as -8000000000000000.
std::string SignedHex(std::int64_t v) {
  if (v < 0) return fmt::format("-{:x}", 0 - static_cast<std::uint64_t>(v));
  return fmt::format("{:x}", v);
}

// Bytes print as unsigned decimals: 01 00 FF becomes "[1 0 255]", and no bytes become "[]".
std::string ByteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(static_cast<std::uint8_t>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

const boost::system::error_category& messages_category() {
  // Error categories are compared by address, so all codes must refer to this one instance.
  static const MessagesCategory category;
  return category;
}

boost::system::error_code make_error_code(MessagesErrc e) {
  return {static_cast<int>(e), messages_category()};
}

MultiplexConnection::MultiplexConnection(util::ConnPtr conn, Context ctx,
                                         std::shared_ptr<TypeIds> type_ids)
    : conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      type_ids_(type_ids ? std::move(type_ids) : std::make_shared<TypeIds>()) {}

asio::awaitable<Error> MultiplexConnection::WriteMsgJson(const Message& record,
                                                         std::chrono::nanoseconds timeout) {
  // `encoded` owns the bytes that sendDataSync sees only as a view; awaiting the send here keeps
  // them alive until it ends. Encoding before the lock means a failure sends nothing and holds up
  // no other sender.
  EncodedPayload encoded = EncodeJson(record);
  if (encoded.error) co_return encoded.error;
  co_return co_await sendDataSync(encoded.bytes, timeout);
}

asio::awaitable<Error> MultiplexConnection::WriteMsgTyped(const Message& record,
                                                          std::chrono::nanoseconds timeout) {
  EncodedPayload encoded = packMessage(record, *type_ids_);
  if (encoded.error) co_return encoded.error;
  co_return co_await sendDataSync(encoded.bytes, timeout);
}

asio::awaitable<Error> MultiplexConnection::sendDataSync(std::string_view payload,
                                                         std::chrono::nanoseconds timeout) {
  // Two clocks: t0 measures the wait for the lock, t1 the writing itself, so a slow network and a
  // queue of senders show up in different metrics.
  const auto t0 = Clock::now();
  trace::Task task("send message");
  trace::Region acquiring(&task, "acquire send lock");
  auto guard = co_await send_mutex_.Scoped();
  acquiring.End();
  if (!guard) co_return Error(guard.error());
  metrics::MuxSendWaitSeconds().Observe(SecondsSince(t0));
  const auto t1 = Clock::now();
  trace::Region writing(&task, "write to network");

  Error result;
  // Sent low byte first: a payload of 300 bytes has the header 2C 01 00 00 00 00 00 00.
  auto length = static_cast<std::uint64_t>(static_cast<std::int64_t>(payload.size()));
  unsigned char header[8];
  for (int i = 0; i < 8; ++i)
    header[i] = static_cast<unsigned char>(length >> (8 * i));
  (void)conn_->SetWriteDeadline(Clock::now() + timeout);
  util::IoResult r = co_await conn_->Write(asio::buffer(header));
  if (r.ec) {
    result = r.ec;
  } else {
    std::size_t done = 0;
    // A write may take only part of the buffer, so the loop goes on from the bytes already
    // accepted until the payload is out or an error comes.
    while (done < payload.size()) {
      // Renewed before every write call: the timeout bounds each call, not the frame.
      (void)conn_->SetWriteDeadline(Clock::now() + timeout);
      r = co_await conn_->Write(asio::buffer(payload.data() + done, payload.size() - done));
      done += r.n;
      if (r.ec) {
        result = r.ec;
        break;
      }
    }
  }
  writing.End();
  // Failed writes are timed too.
  metrics::MuxSendDurationSeconds().Observe(SecondsSince(t1));
  co_return result;
}

asio::awaitable<MultiplexConnection::Frame> MultiplexConnection::readMsgShared() {
  auto guard = co_await receive_mutex_.Scoped();
  if (!guard) co_return Frame{{}, Error(guard.error())};
  unsigned char header[8];
  util::IoResult r = co_await util::ReadFull(*conn_, asio::buffer(header));
  if (r.ec) co_return Frame{{}, r.ec};
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i)
    raw = raw << 8 | header[i];
  // A header with its top bit set turns negative here and is caught by the lower bound below.
  auto length = static_cast<std::int64_t>(raw);
  // Lengths from 1 to 131072 pass, so an empty frame is an error. The check must come before the
  // payload buffer is allocated, or the header alone could demand any amount of memory.
  if (length < 1 || length > kMaxFrameSize) {
    const log::Logger& logger = log::Ctx(ctx_);
    logger.Warn("Received message with size past limit {} {}\n", SignedHex(length), length);
    (void)conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    char rest[30];
    // Takes up to 30 of the following bytes, for the log only. The one-second deadline keeps a
    // silent peer from holding the receive lock here. These bytes are lost to later reads, which
    // can no longer count on starting at a frame boundary.
    util::IoResult drained = co_await conn_->Read(asio::buffer(rest));
    logger.Warn("Remaining bytes on channel: {}", std::string_view(rest, drained.n));
    co_return Frame{{}, Error(make_error_code(MessagesErrc::invalid_size))};
  }
  std::string payload(static_cast<std::size_t>(length), '\0');
  r = co_await util::ReadFull(*conn_, asio::buffer(payload));
  if (r.ec) co_return Frame{{}, r.ec};
  co_return Frame{std::move(payload), {}};
}

asio::awaitable<MultiplexConnection::JsonRead> MultiplexConnection::ReadMsgJson(
    std::string_view kind) {
  // The alternative chosen here tells DecodeJson which fields to fill. It is settled before the
  // read, so an unknown kind leaves the frame on the connection.
  Message record;
  if (kind == "Auth") {
    record = Auth{};
  } else if (kind == "Ping") {
    record = Ping{};
  } else if (kind == "Pong") {
    record = Pong{};
  } else if (kind == "AuthResp") {
    record = AuthResp{};
  } else {
    co_return JsonRead{std::nullopt, Error::Text(fmt::format("No type {} exists", kind))};
  }
  Frame frame = co_await readMsgShared();
  if (frame.error) {
    log::Ctx(ctx_).Error("Received error when trying to read from remote: {}",
                         frame.error.message());
    co_return JsonRead{std::nullopt, frame.error};
  }
  Error error = DecodeJson(frame.payload, record);
  // The record is returned even when decoding failed, perhaps partly filled, so callers must test
  // `error` and not whether a record is present.
  co_return JsonRead{std::move(record), std::move(error)};
}

asio::awaitable<Unpacked> MultiplexConnection::ReadMsg() {
  Frame frame = co_await readMsgShared();
  if (frame.error) co_return Unpacked{std::nullopt, frame.error};
  Unpacked unpacked = unpackMessage(frame.payload);
  // Only decoding failures are counted and logged here; a failed read has already gone back to the
  // caller above.
  if (unpacked.error) {
    metrics::MuxConnectionFailedDeserialisations().Increment();
    log::Ctx(ctx_).Warn("Failed to deserialise {} (len {}) due to {}", ByteList(frame.payload),
                        frame.payload.size(), unpacked.error.message());
  }
  co_return unpacked;
}

void MultiplexConnection::ComputeTimeOffset(const util::Time& server_time) {
  util::Time now = util::Now();
  // Without the monotonic reading, the local side of the subtraction is plain wall-clock time, the
  // only kind comparable with another machine's. Server 12:00:05 against local 12:00:00 gives an
  // offset of plus five seconds.
  now.mono.reset();
  std::int64_t offset = util::Sub(server_time, now);
  server_time_offset_.store(offset);
  log::Process().Info("Server time offset estimated at {}", util::FormatDuration(offset));
}

// Until ComputeTimeOffset has run the offset is zero, and this is simply local time.
util::Time MultiplexConnection::GetServerTime() const {
  return util::Add(util::Now(), server_time_offset_.load());
}

asio::awaitable<Error> MultiplexConnection::Close() {
  // Taking the send lock keeps the close from cutting a frame in half. The receive lock is not
  // taken, so a pending read does not delay it.
  auto guard = co_await send_mutex_.Scoped();
  if (!guard) co_return Error(guard.error());
  co_return Error(conn_->Close());
}

std::shared_ptr<multiplexer::Session> MultiplexConnection::Session() const {
  std::lock_guard lock(session_mu_);
  // Returns a copy of the pointer, so the caller's session stays alive even if SetSession replaces
  // it meanwhile.
  return session_;
}

void MultiplexConnection::SetSession(std::shared_ptr<multiplexer::Session> session) {
  std::lock_guard lock(session_mu_);
  // If this drops the last reference to the old session, its destructor runs with session_mu_
  // held, so it must not call Session or SetSession on this connection.
  session_ = std::move(session);
}

}  // namespace bridge::messages
