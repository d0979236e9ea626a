#include "multiplexer/session.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "log/line_queue.hpp"
#include "multiplexer/stream.hpp"
#include "util/sync/cancellation.hpp"
#include "util/sync/pending_op.hpp"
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

// A frame whose sender waits for it; the wait ends through Asio's completion handler.
class Session::WaitedFrame : public PendingFrame {
 public:
  WaitedFrame(const Header& h, asio::const_buffer payload, util::PendingOp<void(Error)> op)
      : PendingFrame(h, static_cast<const char*>(payload.data()), payload.size()),
        op_(std::move(op)) {}
  ~WaitedFrame() override { Finish(make_error_code(Errc::session_shutdown)); }

  bool Waiting() const override { return op_.Pending(); }

  void Finish(Error result) override { op_.Post(std::move(result)); }

  util::PendingOp<void(Error)>& Op() { return op_; }

 private:
  util::PendingOp<void(Error)> op_;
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
        // The rest of a large payload straight into place, and what follows it (the next
        // header, mostly) into the buffer, in one call; the buffer is empty here.
        const asio::mutable_buffer parts[] = {asio::buffer(dest, n),
                                              asio::buffer(buf_.get(), kSize)};
        util::IoResult r = co_await conn_.ReadV(parts);
        const std::size_t took = std::min(r.n, n);
        dest += took;
        n -= took;
        start_ = 0;
        end_ = r.n - took;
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
    log::WriteStderr(line);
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
      self->send_queue_.PushUrgent(std::make_unique<PendingFrame>(h, nullptr, 0));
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
      if (stream->state() == StreamState::Reset) {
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

std::optional<std::size_t> Session::TrySendNow(const Header& header, asio::const_buffer payload) {
  // Only when nothing is queued or being written: the frame would go first anyway.
  if (writing_ || !send_queue_.Idle()) return std::nullopt;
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
  // sender; the rest is queued as a frame begun, which nothing may come before. Begun even when
  // none of it was reported sent: the connection may hold bytes of it that it has not sent yet,
  // which its next write must continue.
  const std::optional<std::size_t> sent = TrySendNow(header, payload);
  if (sent == kHeaderSize + payload.size()) co_return Error{};
  const auto expires = Clock::now() + settings_.connection_write_timeout;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this, &header, payload, urgent, expires, sent](auto handler) {
        auto frame = std::make_unique<WaitedFrame>(
            header, payload, util::PendingOp<void(Error)>(std::move(handler)));
        frame->expires = expires;
        if (sent) frame->SkipSent(*sent);
        WaitedFrame* raw = frame.get();
        frame->Op().OnCancel([raw](asio::cancellation_type) {
          raw->Abandon(Error(asio::error::operation_aborted));
        });
        // A frame begun must stay in stream order: nothing may come between its parts.
        if (urgent && !sent) {
          send_queue_.PushUrgent(std::move(frame));
        } else {
          send_queue_.Push(std::move(frame));
        }
        ArmSendWatchdog(expires);
        send_event_.Notify();
      },
      asio::use_awaitable);
}

void Session::SendNoWait(const Header& header) {
  if (shutdown_) return;
  send_queue_.Push(std::make_unique<PendingFrame>(header, nullptr, 0));
  send_event_.Notify();
}

void Session::QueueReset(std::uint32_t id) {
  if (shutdown_) return;
  if (!send_queue_.Reset(id)) {
    Diagnostic("WARN", fmt::format("failed to send stream reset for {}: too many waiting", id));
    return;
  }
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
  const util::SteadyTime next =
      send_queue_.Expire(Clock::now(), make_error_code(Errc::connection_write_timeout));
  if (next != util::kNoDeadline) ArmSendWatchdog(next);
}

asio::awaitable<void> Session::SendLoop(std::shared_ptr<Session> self) {
  struct Done {
    Session& session;
    ~Done() {
      // Also after an exception: the frames of the batch being written fail, so that nothing
      // waits for them.
      session.send_queue_.Written(make_error_code(Errc::session_shutdown));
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
    if (!self->send_queue_.HasWork()) {
      co_await self->send_event_.Wait();
      continue;
    }
    std::size_t n = self->send_queue_.Fill(self->batch_.get(), kBatchSize);
    // No deadline of its own: a slow uplink is no error, and a stalled one is found by the
    // keep-alive, whose end closes the connection under this write.
    self->writing_ = true;
    util::IoResult r = co_await self->conn_->Write(asio::buffer(self->batch_.get(), n));
    self->writing_ = false;
    Error result;
    if (r.ec) {
      result = self->shutdown_ ? Error(make_error_code(Errc::session_shutdown)) : Error(r.ec);
    }
    self->send_queue_.Written(result);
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
    const Header h = DecodeHeader(bytes);
    HeaderVerdict verdict = ClassifyHeader(h);
    self->Diagnostic(verdict.note);
    std::optional<Ending> ending;
    switch (verdict.kind) {
      case HeaderVerdict::Kind::None:
        break;
      case HeaderVerdict::Kind::AnswerPing:
        // A peer that pings without reading loses its oldest answers, never our memory.
        self->send_queue_.AnswerPing(verdict.value);
        self->send_event_.Notify();
        break;
      case HeaderVerdict::Kind::Pong:
        self->Pong(verdict.value);
        break;
      case HeaderVerdict::Kind::Stream:
        ending = co_await self->HandleStreamFrame(h);
        break;
      case HeaderVerdict::Kind::End:
        ending = std::move(verdict.ending);
        break;
    }
    if (ending) {
      if (!self->shutdown_) self->Shutdown(std::move(ending->error), ending->goaway);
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

void Session::Pong(std::uint32_t value) {
  if (goaway_fence_ && *goaway_fence_ == value) {
    goaway_fence_.reset();
    refuse_from_.store(Clock::now() + settings_.goaway_settle);
    return;
  }
  auto it = pings_.find(value);
  if (it != pings_.end()) {
    it->second->answered = true;
    it->second->event.Notify();
  }
}

asio::awaitable<std::optional<Ending>> Session::HandleStreamFrame(const Header& h) {
  if (h.flags & flags::kSyn) {
    const bool refusing = Clock::now() >= refuse_from_.load();
    OpenVerdict open = OnSyn(h.stream_id, streams_.count(h.stream_id) != 0, refusing,
                             accept_queue_.size(), settings_.accept_backlog);
    Diagnostic(open.note);
    switch (open.kind) {
      case OpenVerdict::Kind::End:
        co_return std::move(open.ending);
      case OpenVerdict::Kind::Refuse:
        QueueReset(h.stream_id);
        break;
      case OpenVerdict::Kind::Open: {
        auto stream = std::make_shared<Stream>(shared_from_this(), h.stream_id);
        streams_.emplace(h.stream_id, stream);
        accept_queue_.push_back(std::move(stream));
        ++unaccepted_;
        accept_event_.Notify();
        break;
      }
    }
  }
  auto it = streams_.find(h.stream_id);
  // Held here: the flags may release it from the table.
  std::shared_ptr<Stream> stream = it == streams_.end() ? nullptr : it->second;
  StreamVerdict verdict = OnStreamFrame(h, stream ? &stream->core_ : nullptr);
  Diagnostic(verdict.stray_ack);
  Diagnostic(verdict.note);
  if (stream) stream->AfterFlags(verdict.flags);
  if (verdict.window_grew) stream->write_event_.Notify();
  switch (verdict.next) {
    case StreamVerdict::Next::Header:
      co_return std::nullopt;
    case StreamVerdict::Next::End:
      co_return std::move(verdict.ending);
    case StreamVerdict::Next::Discard:
      if (auto ec = co_await reader_->Discard(verdict.length)) co_return Ending{Error(ec), {}};
      co_return std::nullopt;
    case StreamVerdict::Next::ReadPayload:
      break;
  }
  char* dest = stream->PrepareIncoming(verdict.length);
  if (auto ec = co_await reader_->ReadExact(dest, verdict.length)) {
    stream->incoming_ = 0;
    co_return Ending{Error(ec), {}};
  }
  stream->CommitIncoming(verdict.length);
  // The stream may have been closed meanwhile (session end); then the FIN changes nothing.
  stream->AfterFlags(AfterPayload(stream->core_, verdict.fin_after_payload));
  co_return std::nullopt;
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
  if (send_queue_.HalfWritten()) final_goaway.reset();
  // Frames not yet being written fail; the batch in flight finishes or fails on its own.
  send_queue_.FailWaiting(make_error_code(Errc::session_shutdown));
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
