#include "multiplexer/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "multiplexer/stream.hpp"
#include "util/sync/cancellation.hpp"
#include "util/text/output.hpp"

namespace bridge::multiplexer {

namespace asio = boost::asio;
using util::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The sender copies frames into a buffer of this size and writes it whole.
constexpr std::size_t kBatchSize = 64 * 1024;

// The connection ended the usual way (end of stream, reset by the peer, closed here): no
// diagnostic line for it.
bool QuietReadError(const boost::system::error_code& ec) {
  return util::IsConnectionClosed(ec);
}

}  // namespace

struct Session::SendOp {
  SendOp(const Header& h, asio::const_buffer payload)
      : header(EncodeHeader(h)),
        data(static_cast<const char*>(payload.data())),
        size(payload.size()) {}
  SendOp(const Header& h, asio::const_buffer payload,
         asio::any_completion_handler<void(Error)> waiter, asio::any_io_executor ex,
         asio::cancellation_slot s, util::SteadyTime until)
      : header(EncodeHeader(h)),
        data(static_cast<const char*>(payload.data())),
        size(payload.size()),
        handler(std::move(waiter)),
        executor(std::move(ex)),
        slot(s),
        expires(until) {}
  SendOp(const SendOp&) = delete;
  SendOp& operator=(const SendOp&) = delete;
  ~SendOp() { Finish(make_error_code(Errc::session_shutdown)); }

  bool Waiting() const { return static_cast<bool>(handler); }

  // Ends the wait with `result`; the frame itself is not touched.
  void Finish(Error result) {
    if (!handler) return;
    if (slot.is_connected()) slot.clear();
    // Moved by construction: Asio 1.81's move assignment of any_completion_handler recurses.
    asio::any_completion_handler<void(Error)> h(std::move(handler));
    asio::post(executor, [h = std::move(h), result = std::move(result)]() mutable {
      std::move(h)(std::move(result));
    });
  }

  // The first `n` bytes of the frame went out already: the rest is sent as a frame begun. A
  // header sent in part leaves its rest in front of the payload, both copied.
  void SkipSent(std::size_t n) {
    header_copied = true;
    if (n >= header.size()) {
      data += n - header.size();
      size -= n - header.size();
      return;
    }
    const std::size_t rest = header.size() - n;
    owned.reset(new char[rest + size]);
    std::memcpy(owned.get(), header.data() + n, rest);
    if (size > 0) std::memcpy(owned.get() + rest, data, size);
    data = owned.get();
    size += rest;
  }

  // The waiter goes on without the frame; what it lent is copied, as the frame still goes out.
  void Abandon(Error why) {
    if (size > 0 && !owned) {
      owned.reset(new char[size]);
      std::memcpy(owned.get(), data, size);
      data = owned.get();
    }
    Finish(std::move(why));
  }

  HeaderBytes header;
  bool header_copied = false;
  const char* data;  // payload not yet copied into a batch
  std::size_t size;
  std::unique_ptr<char[]> owned;
  asio::any_completion_handler<void(Error)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  util::SteadyTime expires = util::kNoDeadline;
};

// Buffered reads of the peer's frames: few system calls for small frames, and large payloads
// read straight into their destination.
class Session::FrameReader {
 public:
  explicit FrameReader(util::Conn& conn) : conn_(conn) {}

  asio::awaitable<boost::system::error_code> ReadExact(char* dest, std::size_t n) {
    Take(dest, n);
    while (n > 0) {
      if (n >= kSize) {
        util::IoResult r = co_await conn_.Read(asio::buffer(dest, n));
        dest += r.n;
        n -= r.n;
        if (r.ec && n > 0) co_return r.ec;
        continue;
      }
      start_ = end_ = 0;
      util::IoResult r = co_await conn_.Read(asio::buffer(buf_.get(), kSize));
      end_ = r.n;
      Take(dest, n);
      if (r.ec && n > 0) co_return r.ec;
    }
    co_return boost::system::error_code{};
  }

  asio::awaitable<boost::system::error_code> Discard(std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min(n, end_ - start_);
      start_ += take;
      n -= take;
      if (n == 0) break;
      start_ = end_ = 0;
      util::IoResult r = co_await conn_.Read(asio::buffer(buf_.get(), kSize));
      end_ = r.n;
      if (r.ec && r.n < n) co_return r.ec;
    }
    co_return boost::system::error_code{};
  }

 private:
  void Take(char*& dest, std::size_t& n) {
    std::size_t take = std::min(n, end_ - start_);
    if (take == 0) return;
    std::memcpy(dest, buf_.get() + start_, take);
    start_ += take;
    dest += take;
    n -= take;
  }

  static constexpr std::size_t kSize = 4 * 1024;
  util::Conn& conn_;
  std::unique_ptr<char[]> buf_{new char[kSize]};
  std::size_t start_ = 0, end_ = 0;
};

Session::Session(util::ConnPtr conn, Settings settings)
    : conn_(std::move(conn)), settings_(std::move(settings)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::Accepting(util::ConnPtr conn, Settings settings) {
  std::shared_ptr<Session> session(new Session(std::move(conn), std::move(settings)));
  session->Start();
  return session;
}

void Session::Start() {
  reader_ = std::make_unique<FrameReader>(*conn_);
  batch_.reset(new char[kBatchSize]);
  auto ex = conn_->get_executor();
  auto self = shared_from_this();
  // A loop that fails ends its session; other sessions go on.
  std::weak_ptr<Session> weak = self;
  auto close = [weak] {
    if (auto session = weak.lock()) session->Close();
  };
  asio::co_spawn(ex, ReceiveLoop(self), log::Detached{"multiplexer receiver", close});
  asio::co_spawn(ex, SendLoop(self), log::Detached{"multiplexer sender", close});
  if (settings_.enable_keepalive) {
    asio::co_spawn(ex, KeepAliveLoop(self), log::Detached{"multiplexer keep-alive", close});
  }
}

void Session::Diagnostic(std::string_view severity, std::string_view text) {
  std::string line = fmt::format("{} [{}] mux: {}\n", util::LocalDateTime(), severity, text);
  if (settings_.diagnostics) {
    settings_.diagnostics(line);
  } else {
    (void)util::WriteAll(STDERR_FILENO, line);
  }
}

bool Session::GoAwaySeen() const {
  return closed_.load() || refuse_from_.load() != util::SteadyTime::max();
}

bool Session::RefusingStreams() const {
  return closed_.load() || Clock::now() >= refuse_from_.load();
}

util::Error Session::Cause() const {
  std::lock_guard lock(cause_mu_);
  return cause_;
}

void Session::Close() {
  closed_.store(true);
  asio::dispatch(conn_->get_executor(), [self = shared_from_this()] {
    self->Shutdown(make_error_code(Errc::session_shutdown));
  });
}

void Session::GoAway() {
  asio::dispatch(conn_->get_executor(), [self = shared_from_this()] {
    if (self->shutdown_ || self->going_away_) return;
    self->going_away_ = true;
    // Ahead of queued data, so that the service learns of it at once; the ping comes after the
    // goaway, so its answer says that the peer has read the goaway.
    const std::uint32_t id = self->next_ping_id_++;
    self->goaway_fence_ = id;
    for (const Header& h :
         {MakeHeader(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayReason::Normal)),
          MakeHeader(FrameType::Ping, flags::kSyn, 0, id)}) {
      self->urgent_.push_back(std::make_unique<SendOp>(h, asio::const_buffer()));
    }
    self->send_event_.Notify();
  });
}

asio::awaitable<void> Session::WaitClosed() {
  auto self = shared_from_this();
  while (!shutdown_) {
    if (co_await closed_event_.Wait() == util::Event::Woken::cancelled) co_return;
  }
}

asio::awaitable<void> Session::WaitSenderDone() {
  auto self = shared_from_this();
  while (!sender_done_) {
    if (co_await sender_done_event_.Wait() == util::Event::Woken::cancelled) co_return;
  }
}

asio::awaitable<Session::Accepted> Session::Accept() {
  auto self = shared_from_this();
  if (handed_over_) {
    handed_over_ = false;
    if (!shutdown_) --unaccepted_;
  }
  bool waited = false;
  for (;;) {
    if (!accept_queue_.empty()) {
      if (!waited) {
        waited = true;
        if (!co_await util::ReadyToHandOver()) {
          co_return Accepted{nullptr, Error(asio::error::operation_aborted)};
        }
        continue;
      }
      std::shared_ptr<Stream> stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // Reset before it was taken: nothing to acknowledge, and its reads say so.
      if (stream->state_ == Stream::State::Reset) {
        handed_over_ = true;
        co_return Accepted{std::move(stream), {}};
      }
      // The acknowledgement: a window update with ACK.
      Error error = co_await stream->SendWindowUpdate(0);
      if (!error && util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
        error = Error(asio::error::operation_aborted);
      }
      if (error) {
        // The acknowledgement goes out all the same; the stream waits for the next Accept.
        if (FrameStays(error) && !shutdown_) {
          accept_queue_.push_front(std::move(stream));
        } else if (!shutdown_) {
          --unaccepted_;  // dropped
        }
        co_return Accepted{nullptr, error};
      }
      handed_over_ = !shutdown_;
      co_return Accepted{std::move(stream), {}};
    }
    if (shutdown_) co_return Accepted{nullptr, Cause()};
    if (co_await accept_event_.Wait() == util::Event::Woken::cancelled ||
        util::IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return Accepted{nullptr, Error(asio::error::operation_aborted)};
    }
    waited = true;
  }
}

bool Session::FrameStays(const Error& error) {
  return error.code() == Errc::connection_write_timeout ||
         error.code() == asio::error::operation_aborted;
}

std::size_t Session::TrySendNow(const Header& header, asio::const_buffer payload) {
  // Only when nothing is queued or being written: the frame would go first anyway.
  if (writing_ || HasWork() || !in_flight_.empty()) return 0;
  const HeaderBytes bytes = EncodeHeader(header);
  const asio::const_buffer parts[] = {asio::buffer(bytes), payload};
  util::IoResult r = conn_->TryWrite(parts);
  // A failure is left to the sender, which meets it again and ends the session.
  return r.ec ? 0 : r.n;
}

asio::awaitable<Error> Session::SendAndWait(const Header& header, asio::const_buffer payload,
                                            bool urgent) {
  if (shutdown_) co_return Error(make_error_code(Errc::session_shutdown));
  // An idle sender: the frame goes out at once in one gathered send, without waking the
  // sender; what does not fit is queued as a frame begun, which nothing may come before.
  const std::size_t sent = TrySendNow(header, payload);
  if (sent == kHeaderSize + payload.size()) co_return Error{};
  const auto expires = Clock::now() + settings_.connection_write_timeout;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this, &header, payload, urgent, expires, sent](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto op = std::make_unique<SendOp>(
            header, payload, asio::any_completion_handler<void(Error)>(std::move(handler)),
            std::move(executor), slot, expires);
        if (sent > 0) op->SkipSent(sent);
        if (slot.is_connected()) {
          SendOp* raw = op.get();
          slot.assign([raw](asio::cancellation_type) {
            raw->Abandon(Error(asio::error::operation_aborted));
          });
        }
        (urgent && sent == 0 ? urgent_ : queue_).push_back(std::move(op));
        ArmSendWatchdog(expires);
        send_event_.Notify();
      },
      asio::use_awaitable);
}

void Session::SendNoWait(const Header& header) {
  if (shutdown_) return;
  queue_.push_back(std::make_unique<SendOp>(header, asio::const_buffer()));
  send_event_.Notify();
}

void Session::QueueReset(std::uint32_t id) {
  if (shutdown_) return;
  if (resets_.size() >= settings_.max_pending_resets) {
    Diagnostic("WARN", fmt::format("failed to send stream reset for {}: too many waiting", id));
    return;
  }
  resets_.push_back(id);
  send_event_.Notify();
}

void Session::ArmSendWatchdog(util::SteadyTime at) {
  // One timer for every waiting frame, armed lazily: frames are normally written long before it.
  if (watchdog_at_ != util::kNoDeadline && watchdog_at_ <= at) return;
  if (!send_watchdog_) send_watchdog_ = std::make_unique<asio::steady_timer>(conn_->get_executor());
  watchdog_at_ = at;
  send_watchdog_->expires_at(at);
  std::weak_ptr<Session> weak = shared_from_this();
  send_watchdog_->async_wait(
      [weak, generation = ++watchdog_generation_](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || generation != self->watchdog_generation_) return;
        self->watchdog_at_ = util::kNoDeadline;
        if (ec || self->shutdown_) return;
        self->ExpireWaits();
      });
}

void Session::ExpireWaits() {
  const auto now = Clock::now();
  util::SteadyTime next = util::kNoDeadline;
  for (auto* list : {&urgent_, &queue_, &in_flight_}) {
    for (auto& op : *list) {
      if (!op->Waiting()) continue;
      if (op->expires <= now) {
        op->Abandon(make_error_code(Errc::connection_write_timeout));
      } else if (next == util::kNoDeadline || op->expires < next) {
        next = op->expires;
      }
    }
  }
  if (next != util::kNoDeadline) ArmSendWatchdog(next);
}

bool Session::HasWork() const {
  return !ping_answers_.empty() || !urgent_.empty() || !resets_.empty() || !queue_.empty();
}

bool Session::HalfWritten() const {
  return !queue_.empty() && queue_.front()->header_copied && queue_.front()->size > 0;
}

std::size_t Session::FillBatch() {
  char* out = batch_.get();
  std::size_t len = 0;
  auto put = [&](const HeaderBytes& h) {
    std::memcpy(out + len, h.data(), h.size());
    len += h.size();
  };
  // Copies the queue's front frame, or as much of it as fits; true when it is complete.
  auto put_front = [&]() {
    SendOp& op = *queue_.front();
    if (!op.header_copied) {
      if (len + kHeaderSize > kBatchSize) return false;
      put(op.header);
      op.header_copied = true;
    }
    if (std::size_t take = std::min(op.size, kBatchSize - len); take > 0) {
      std::memcpy(out + len, op.data, take);
      op.data += take;
      op.size -= take;
      len += take;
    }
    if (op.size > 0) return false;
    in_flight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    return true;
  };
  // The rest of a frame that the last batch began comes first: nothing may come between a
  // header and its payload.
  if (HalfWritten() && !put_front()) return len;
  while (!ping_answers_.empty() && len + kHeaderSize <= kBatchSize) {
    put(EncodeHeader(MakeHeader(FrameType::Ping, flags::kAck, 0, ping_answers_.front())));
    ping_answers_.pop_front();
  }
  while (!urgent_.empty() && len + kHeaderSize <= kBatchSize) {
    put(urgent_.front()->header);
    in_flight_.push_back(std::move(urgent_.front()));
    urgent_.pop_front();
  }
  while (!resets_.empty() && len + kHeaderSize <= kBatchSize) {
    put(EncodeHeader(MakeHeader(FrameType::WindowUpdate, flags::kRst, resets_.front(), 0)));
    resets_.pop_front();
  }
  while (!queue_.empty() && put_front()) {
  }
  return len;
}

asio::awaitable<void> Session::SendLoop(std::shared_ptr<Session> self) {
  struct Done {
    Session& session;
    ~Done() {
      // Also after an exception: the frames of the batch being written fail, so that nothing
      // waits for them.
      auto unwritten = std::move(session.in_flight_);
      session.in_flight_.clear();
      for (auto& op : unwritten)
        op->Finish(make_error_code(Errc::session_shutdown));
      session.sender_done_ = true;
      session.sender_done_event_.Notify();
    }
  } done{*self};
  for (;;) {
    if (self->shutdown_) {
      if (self->final_goaway_) {
        // Tell the peer why before the connection goes.
        HeaderBytes h = EncodeHeader(
            MakeHeader(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(*self->final_goaway_)));
        util::IoResult r = co_await self->conn_->Write(asio::buffer(h));
        if (r.ec)
          self->Diagnostic("ERR", fmt::format("Failed to send go away: {}", r.ec.message()));
      }
      self->conn_->Close();
      co_return;
    }
    if (!self->HasWork()) {
      co_await self->send_event_.Wait();
      continue;
    }
    std::size_t n = self->FillBatch();
    // No deadline of its own: a slow uplink is no error, and a stalled one is found by the
    // keep-alive, whose end closes the connection under this write.
    self->writing_ = true;
    util::IoResult r = co_await self->conn_->Write(asio::buffer(self->batch_.get(), n));
    self->writing_ = false;
    Error result;
    if (r.ec) {
      result = self->shutdown_ ? Error(make_error_code(Errc::session_shutdown)) : Error(r.ec);
    }
    auto written = std::move(self->in_flight_);
    self->in_flight_.clear();
    for (auto& op : written)
      op->Finish(result);
    if (r.ec) {
      if (!self->shutdown_) {
        self->Diagnostic("ERR", fmt::format("Failed to write frame: {}", r.ec.message()));
        self->Shutdown(r.ec);
      }
      self->conn_->Close();
      co_return;
    }
  }
}

asio::awaitable<void> Session::ReceiveLoop(std::shared_ptr<Session> self) {
  // Frames that are there already are read without a pause; every so many, the loop lets the
  // relays and everything else on the event loop take a turn.
  constexpr int kFramesPerTurn = 32;
  for (int frames = 1;; ++frames) {
    if (frames % kFramesPerTurn == 0) co_await asio::post(self->conn_->get_executor(), kUseTuple);
    HeaderBytes bytes;
    auto ec =
        co_await self->reader_->ReadExact(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (ec) {
      if (!self->shutdown_) {
        if (!QuietReadError(ec)) {
          self->Diagnostic("ERR", fmt::format("Failed to read header: {}", ec.message()));
        }
        self->Shutdown(ec);
      }
      co_return;
    }
    if (self->shutdown_) co_return;
    Header h = DecodeHeader(bytes);
    if (h.version != kProtocolVersion) {
      self->Diagnostic("ERR", fmt::format("Invalid protocol version: {}", h.version));
      self->Shutdown(make_error_code(Errc::invalid_version));
      co_return;
    }
    Error error;
    switch (h.type) {
      case static_cast<std::uint8_t>(FrameType::Data):
      case static_cast<std::uint8_t>(FrameType::WindowUpdate):
        error = co_await self->HandleStreamMessage(h);
        break;
      case static_cast<std::uint8_t>(FrameType::Ping):
        self->HandlePing(h);
        break;
      case static_cast<std::uint8_t>(FrameType::GoAway):
        error = self->HandleGoAway(h);
        break;
      default:
        self->Diagnostic("ERR", fmt::format("Invalid msg type: {}", h.type));
        error = make_error_code(Errc::invalid_msg_type);
    }
    if (error) {
      const auto& code = error.code();
      bool protocol = code == Errc::duplicate_stream || code == Errc::recv_window_exceeded ||
                      code == Errc::unexpected_flag;
      if (!self->shutdown_) {
        self->Shutdown(error, protocol ? std::optional(GoAwayReason::ProtocolError) : std::nullopt);
      }
      co_return;
    }
    if (self->shutdown_) co_return;
  }
}

asio::awaitable<void> Session::KeepAliveLoop(std::shared_ptr<Session> self) {
  while (!self->shutdown_) {
    if (co_await self->closed_event_.Wait(Clock::now() + self->settings_.keepalive_interval) !=
        util::Event::Woken::timed_out) {
      break;
    }
    if (self->shutdown_) break;
    std::uint32_t id = self->next_ping_id_++;
    PingWait wait;
    self->pings_[id] = &wait;
    struct Unregister {
      Session& session;
      std::uint32_t id;
      ~Unregister() { session.pings_.erase(id); }
    } unregister{*self, id};
    Error error =
        co_await self->SendAndWait(MakeHeader(FrameType::Ping, flags::kSyn, 0, id), {}, true);
    if (self->shutdown_) break;
    if (!error) {
      // The answer has the write timeout to arrive, counted from the write.
      const auto deadline = Clock::now() + self->settings_.connection_write_timeout;
      while (!wait.answered && !self->shutdown_) {
        if (co_await wait.event.Wait(deadline) == util::Event::Woken::timed_out) break;
      }
      if (self->shutdown_) break;
      if (wait.answered) continue;
      error = make_error_code(Errc::deadline_reached);
    }
    self->Diagnostic("ERR", fmt::format("keepalive failed: {}", error.message()));
    self->Shutdown(make_error_code(Errc::keepalive_timeout));
    break;
  }
}

void Session::HandlePing(const Header& h) {
  if (h.flags & flags::kSyn) {
    if (shutdown_) return;
    // A peer that pings without reading loses its oldest answers, never our memory.
    if (ping_answers_.size() >= settings_.max_pending_ping_answers) ping_answers_.pop_front();
    ping_answers_.push_back(h.length);
    send_event_.Notify();
    return;
  }
  if (goaway_fence_ && *goaway_fence_ == h.length) {
    goaway_fence_.reset();
    refuse_from_.store(Clock::now() + settings_.goaway_settle);
    return;
  }
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second->answered = true;
    it->second->event.Notify();
  }
}

Error Session::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayReason>(h.length)) {
    case GoAwayReason::Normal:
      // The peer accepts no new streams from us; we open none, so nothing changes.
      return {};
    case GoAwayReason::ProtocolError:
      Diagnostic("ERR", "received protocol error go away");
      return make_error_code(Errc::remote_protocol_error);
    case GoAwayReason::InternalError:
      Diagnostic("ERR", "received internal error go away");
      return make_error_code(Errc::remote_internal_error);
  }
  Diagnostic("ERR", "received unexpected go away");
  return make_error_code(Errc::unexpected_go_away);
}

Error Session::IncomingStream(std::uint32_t id) {
  if (streams_.count(id) != 0) {
    Diagnostic("ERR", fmt::format("duplicate stream declared: {}", id));
    return make_error_code(Errc::duplicate_stream);
  }
  if (Clock::now() >= refuse_from_.load()) {
    // Opened after the peer read our goaway.
    Diagnostic("WARN", fmt::format("refusing stream {} after go away", id));
    QueueReset(id);
    return {};
  }
  if (accept_queue_.size() >= settings_.accept_backlog) {
    Diagnostic("WARN", fmt::format("backlog exceeded, forcing connection reset of stream {}", id));
    QueueReset(id);
    return {};
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  streams_.emplace(id, stream);
  accept_queue_.push_back(std::move(stream));
  ++unaccepted_;
  accept_event_.Notify();
  return {};
}

asio::awaitable<Error> Session::HandleStreamMessage(const Header& h) {
  if (h.flags & flags::kSyn) {
    if (Error e = IncomingStream(h.stream_id)) co_return e;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    if (h.type == static_cast<std::uint8_t>(FrameType::Data) && h.length > 0) {
      Diagnostic("WARN", fmt::format("Discarding data for stream: {}", h.stream_id));
      if (auto ec = co_await reader_->Discard(h.length)) co_return Error(ec);
    } else {
      Diagnostic("WARN", fmt::format("frame for missing stream: {}", h.stream_id));
    }
    co_return Error{};
  }
  std::shared_ptr<Stream> stream = it->second;  // flags may release it from the table
  // A FIN that comes with a payload takes effect once the payload is in the buffer, so that a
  // reader woken by it finds the peer's last bytes.
  const bool payload = h.type == static_cast<std::uint8_t>(FrameType::Data) && h.length > 0;
  const bool late_fin = payload && (h.flags & flags::kFin) != 0;
  if (Error e = stream->ProcessFlags(late_fin ? h.flags & ~flags::kFin : h.flags)) co_return e;
  if (late_fin && !stream->FinAllowed()) co_return stream->ProcessFlags(flags::kFin);
  if (h.type == static_cast<std::uint8_t>(FrameType::WindowUpdate)) {
    stream->IncreaseSendWindow(h.length);
    co_return Error{};
  }
  if (h.length > stream->recv_window_) {
    Diagnostic("ERR", fmt::format("receive window exceeded (stream: {}, remain: {}, recv: {})",
                                  h.stream_id, stream->recv_window_, h.length));
    co_return Error(make_error_code(Errc::recv_window_exceeded));
  }
  if (h.length == 0) co_return Error{};
  if (stream->state_ == Stream::State::Reset) {
    if (auto ec = co_await reader_->Discard(h.length)) co_return Error(ec);
    co_return Error{};
  }
  char* dest = stream->PrepareIncoming(h.length);
  auto ec = co_await reader_->ReadExact(dest, h.length);
  if (ec) {
    stream->incoming_ = 0;
    co_return Error(ec);
  }
  stream->CommitIncoming(h.length);
  // The stream may have been closed meanwhile (session end); then the FIN changes nothing.
  if (late_fin && stream->FinAllowed()) (void)stream->ProcessFlags(flags::kFin);
  co_return Error{};
}

void Session::ReleaseStream(std::uint32_t id) {
  streams_.erase(id);
}

void Session::Shutdown(Error cause, std::optional<GoAwayReason> final_goaway) {
  if (shutdown_) return;
  shutdown_ = true;
  {
    std::lock_guard lock(cause_mu_);
    cause_ = std::move(cause);
  }
  closed_.store(true);
  closed_event_.Notify();
  if (send_watchdog_) send_watchdog_->cancel();

  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams)
    stream->ForceClose();
  for (auto& stream : accept_queue_)
    stream->ForceClose();
  accept_queue_.clear();
  unaccepted_.store(0);
  accept_event_.Notify();
  for (auto& [id, ping] : pings_)
    ping->event.Notify();

  // A goaway after half a frame would be read as its payload: then the connection just goes.
  if (HalfWritten()) final_goaway.reset();
  // Frames not yet being written fail; the batch in flight finishes or fails on its own.
  for (auto* list : {&urgent_, &queue_}) {
    for (auto& op : *list)
      op->Finish(make_error_code(Errc::session_shutdown));
    list->clear();
  }
  ping_answers_.clear();
  resets_.clear();
  final_goaway_ = final_goaway;
  if (final_goaway) {
    // A peer that does not read cannot keep the connection for the goaway's sake.
    (void)conn_->SetWriteDeadline(Clock::now() + settings_.connection_write_timeout);
  } else {
    // Without a goaway to send first, the connection goes now (and the sender with it).
    conn_->Close();
  }
  send_event_.Notify();
}

}  // namespace bridge::multiplexer
