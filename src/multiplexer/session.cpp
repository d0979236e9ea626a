#include "multiplexer/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "log/detached.hpp"
#include "multiplexer/stream.hpp"
#include "util/text/output.hpp"

namespace bridge::multiplexer {

namespace asio = boost::asio;
using util::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSendQueueSize = 64;

// The connection ended the usual way (end of stream, reset by the peer, closed here): no
// diagnostic line for it.
bool QuietReadError(const boost::system::error_code& ec) {
  return util::IsConnectionClosed(ec);
}

}  // namespace

struct Session::SendOp {
  HeaderBytes header{};
  util::SteadyTime expires = util::kNoDeadline;  // when a waiter gives up on it
  asio::const_buffer payload;
  bool owned = false;  // queued without a waiter; the sender deletes it
  bool in_flight = false;
  bool done = false;
  Error result;
  util::Event done_event;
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

Session::~Session() {
  for (SendOp* op : send_queue_) {
    if (op->owned) delete op;
  }
}

std::shared_ptr<Session> Session::Accepting(util::ConnPtr conn, Settings settings) {
  std::shared_ptr<Session> session(new Session(std::move(conn), std::move(settings)));
  session->Start();
  return session;
}

void Session::Start() {
  reader_ = std::make_unique<FrameReader>(*conn_);
  auto ex = conn_->get_executor();
  auto self = shared_from_this();
  asio::co_spawn(ex, ReceiveLoop(self), log::Detached{"multiplexer receiver"});
  asio::co_spawn(ex, SendLoop(self), log::Detached{"multiplexer sender"});
  if (settings_.enable_keepalive) {
    asio::co_spawn(ex, KeepAliveLoop(self), log::Detached{"multiplexer keep-alive"});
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

asio::awaitable<void> Session::WaitClosed() {
  auto self = shared_from_this();
  while (!shutdown_)
    co_await closed_event_.Wait();
}

asio::awaitable<Session::Accepted> Session::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) {
      std::shared_ptr<Stream> stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // The acknowledgement: a window update with ACK.
      Error error = co_await stream->SendWindowUpdate();
      if (error) co_return Accepted{nullptr, error};
      co_return Accepted{std::move(stream), {}};
    }
    if (shutdown_) co_return Accepted{nullptr, Cause()};
    co_await accept_event_.Wait();
  }
}

asio::awaitable<Error> Session::SendAndWait(const Header& header, asio::const_buffer payload) {
  if (shutdown_) co_return Error(make_error_code(Errc::session_shutdown));
  const auto deadline = Clock::now() + settings_.connection_write_timeout;
  while (send_queue_.size() >= kSendQueueSize) {
    if (shutdown_) co_return Error(make_error_code(Errc::session_shutdown));
    if (co_await space_event_.Wait(deadline) == util::Event::Woken::timed_out &&
        send_queue_.size() >= kSendQueueSize) {
      co_return Error(make_error_code(Errc::connection_write_timeout));
    }
  }
  if (shutdown_) co_return Error(make_error_code(Errc::session_shutdown));
  SendOp op;
  op.header = EncodeHeader(header);
  op.payload = payload;
  op.expires = deadline;
  // Leaves the queue if this wait ends before the sender took the frame.
  struct Dequeue {
    std::deque<SendOp*>& queue;
    SendOp& op;
    ~Dequeue() {
      if (op.in_flight || op.done) return;
      auto it = std::find(queue.begin(), queue.end(), &op);
      if (it != queue.end()) queue.erase(it);
    }
  } dequeue{send_queue_, op};
  send_queue_.push_back(&op);
  send_event_.Notify();
  ArmSendWatchdog(deadline);
  while (!op.done)
    co_await op.done_event.Wait();
  co_return op.result;
}

void Session::ArmSendWatchdog(util::SteadyTime at) {
  // One timer for the whole queue, armed lazily: frames are normally written long before it.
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
        self->ExpireQueuedFrames();
      });
}

void Session::ExpireQueuedFrames() {
  const auto now = Clock::now();
  util::SteadyTime next = util::kNoDeadline;
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    SendOp* op = *it;
    if (op->in_flight || op->owned) {
      ++it;
      continue;
    }
    if (op->expires <= now) {
      it = send_queue_.erase(it);
      op->done = true;
      op->result = make_error_code(Errc::connection_write_timeout);
      op->done_event.Notify();
      continue;
    }
    if (next == util::kNoDeadline || op->expires < next) next = op->expires;
    ++it;
  }
  space_event_.Notify();
  if (next != util::kNoDeadline) ArmSendWatchdog(next);
}

void Session::SendNoWait(const Header& header, const char* what) {
  if (shutdown_) return;
  if (send_queue_.size() < kSendQueueSize) {
    auto* op = new SendOp;
    op->owned = true;
    op->header = EncodeHeader(header);
    send_queue_.push_back(op);
    send_event_.Notify();
    return;
  }
  // The queue is full: wait for room in a task of its own, so that the caller never waits.
  auto wait_for_room = [](std::shared_ptr<Session> self, Header h,
                          const char* label) -> asio::awaitable<void> {
    const auto deadline = Clock::now() + self->settings_.connection_write_timeout;
    while (!self->shutdown_ && self->send_queue_.size() >= kSendQueueSize) {
      if (co_await self->space_event_.Wait(deadline) == util::Event::Woken::timed_out &&
          self->send_queue_.size() >= kSendQueueSize) {
        self->Diagnostic("WARN", fmt::format("failed to send {}: connection write timeout", label));
        co_return;
      }
    }
    self->SendNoWait(h, label);
  };
  asio::co_spawn(conn_->get_executor(), wait_for_room(shared_from_this(), header, what),
                 log::Detached{"multiplexer queued send"});
}

asio::awaitable<void> Session::SendLoop(std::shared_ptr<Session> self) {
  for (;;) {
    while (self->send_queue_.empty()) {
      if (self->shutdown_) {
        self->conn_->Close();
        co_return;
      }
      co_await self->send_event_.Wait();
    }
    SendOp* op = self->send_queue_.front();
    op->in_flight = true;
    // Bounds each frame's write; a connection that takes no bytes for this long is dead.
    (void)self->conn_->SetWriteDeadline(Clock::now() + self->settings_.connection_write_timeout);
    util::IoResult r;
    r = co_await self->conn_->Write(asio::buffer(op->header));
    if (!r.ec && op->payload.size() > 0) r = co_await self->conn_->Write(op->payload);
    self->send_queue_.pop_front();
    self->space_event_.Notify();
    if (op->owned) {
      delete op;
    } else {
      op->done = true;
      op->result =
          r.ec && self->shutdown_ ? Error(make_error_code(Errc::session_shutdown)) : Error(r.ec);
      op->done_event.Notify();
    }
    if (r.ec) {
      if (!self->shutdown_) {
        self->Diagnostic("ERR", fmt::format("Failed to write frame: {}", r.ec.message()));
        self->Shutdown(r.ec);
      }
      self->conn_->Close();
      // Whatever is still queued has been failed by Shutdown.
      co_return;
    }
  }
}

asio::awaitable<void> Session::ReceiveLoop(std::shared_ptr<Session> self) {
  for (;;) {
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
    Error error = co_await self->SendAndWait(MakeHeader(FrameType::Ping, flags::kSyn, 0, id));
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
    SendNoWait(MakeHeader(FrameType::Ping, flags::kAck, 0, h.length), "ping reply");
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
  if (accept_queue_.size() >= settings_.accept_backlog) {
    Diagnostic("WARN", fmt::format("backlog exceeded, forcing connection reset of stream {}", id));
    SendNoWait(MakeHeader(FrameType::WindowUpdate, flags::kRst, id, 0), "stream reset");
    return {};
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  streams_.emplace(id, stream);
  accept_queue_.push_back(std::move(stream));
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
  if (Error e = stream->ProcessFlags(h.flags)) co_return e;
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
  if (stream->state_ == Stream::State::Reset || stream->state_ == Stream::State::Closed) {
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
  accept_event_.Notify();
  for (auto& [id, ping] : pings_)
    ping->event.Notify();

  // Frames not yet being written fail; the one in flight finishes or fails on its own.
  std::deque<SendOp*> in_flight;
  for (SendOp* op : send_queue_) {
    if (op->in_flight) {
      in_flight.push_back(op);
    } else if (op->owned) {
      delete op;
    } else {
      op->done = true;
      op->result = make_error_code(Errc::session_shutdown);
      op->done_event.Notify();
    }
  }
  send_queue_ = std::move(in_flight);
  space_event_.Notify();
  if (final_goaway) {
    // Tell the peer why, then the sender closes the connection.
    auto* op = new SendOp;
    op->owned = true;
    op->header = EncodeHeader(
        MakeHeader(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(*final_goaway)));
    send_queue_.push_back(op);
  } else {
    conn_->Close();
  }
  send_event_.Notify();
}

}  // namespace bridge::multiplexer
