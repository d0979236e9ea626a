#include "util/net/tls_socket_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/net/handshake_once.hpp"
#include "util/net/io_direction.hpp"
#include "util/sync/cancellation.hpp"
#include "util/sync/event.hpp"

namespace bridge::util::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The most plaintext one record carries: a longer write goes out as several.
constexpr std::size_t kRecordSize = SSL3_RT_MAX_PLAIN_LENGTH;
// What one record of kRecordSize takes on the wire, at most.
constexpr std::size_t kRecordRoom =
    SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
// With read-ahead, one receive takes up to this much: several full records.
constexpr std::size_t kReadBufferSize = 4 * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_LENGTH);

// The socket as OpenSSL's BIO sees it. Reads go straight to the socket. The records of a write
// are staged and leave together: a 64 KiB batch costs one send, not one per record, and the
// receiver one wake-up. What a staged record carries is noted, so that a write cut short knows
// which of its bytes went.
class SocketIo {
 public:
  explicit SocketIo(tcp::socket& socket) : socket_(socket) {}

  int descriptor() const { return socket_.native_handle(); }
  bool staged() const { return begin_ != end_; }
  std::uint64_t staged_total() const { return staged_total_; }
  // Room for more records, once what has gone is out of the way.
  std::size_t room() {
    if (begin_ > 0) {
      std::memmove(out_.get(), out_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return kStagingSize - end_;
  }
  // Plaintext whose records have not all gone yet.
  std::size_t unsent_plaintext() const { return unsent_plaintext_; }

  // For the BIO: false when there is no room even after a send, or the send failed.
  bool Stage(const char* data, std::size_t size) {
    if (!out_) out_ = std::make_unique<char[]>(kStagingSize);
    if (room() < size && (Flush() || room() < size)) return false;
    std::memcpy(out_.get() + end_, data, size);
    end_ += size;
    staged_total_ += size;
    return true;
  }
  // The record just staged carries `plaintext` bytes of a write.
  void Account(std::size_t plaintext) {
    marks_.push_back(Mark{staged_total_, plaintext});
    unsent_plaintext_ += plaintext;
    Settle();
  }
  // Sends what is staged, as far as the socket takes it now; an error of the socket's own. A
  // peer that is gone raises no SIGPIPE.
  error_code Flush() {
    while (begin_ < end_) {
      const ssize_t n =
          ::send(descriptor(), out_.get() + begin_, end_ - begin_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        begin_ += static_cast<std::size_t>(n);
        flushed_total_ += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
        if (begin_ < end_) break;  // the socket is full for now
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error = error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      return error;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    Settle();
    return {};
  }
  // Forgets what is staged: the write it belonged to is over.
  void Drop() {
    begin_ = end_ = 0;
    flushed_total_ = staged_total_;
    marks_.clear();
    unsent_plaintext_ = 0;
  }

  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool eof = false;
  error_code error;  // the socket's own failure, which OpenSSL reports only as "syscall"

 private:
  static constexpr std::size_t kStagingSize = 4 * kRecordRoom;
  struct Mark {
    std::uint64_t end;  // in staged_total_
    std::size_t plaintext;
  };
  void Settle() {
    std::size_t gone = 0;
    while (gone < marks_.size() && marks_[gone].end <= flushed_total_)
      unsent_plaintext_ -= marks_[gone++].plaintext;
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(gone));
  }

  tcp::socket& socket_;
  std::unique_ptr<char[]> out_;  // from the first write on
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t staged_total_ = 0, flushed_total_ = 0;
  std::vector<Mark> marks_;
  std::size_t unsent_plaintext_ = 0;
};

int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (io->Stage(data, size)) {
    *written = size;
    return 1;
  }
  if (!io->error) BIO_set_retry_write(bio);
  return 0;
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(io->descriptor(), data, size, MSG_DONTWAIT);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    io->received += static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    io->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    io->error = error_code(errno, boost::system::system_category());
  }
  return 0;
}

long BioCtrl(BIO* bio, int command, long, void*) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:  // the end of a handshake flight, or an alert
      BIO_clear_retry_flags(bio);
      if (io->Flush()) return -1;
      if (!io->staged()) return 1;
      BIO_set_retry_write(bio);
      return 0;
    case BIO_CTRL_EOF:  // how OpenSSL tells a peer's close from a failure
      return io->eof ? 1 : 0;
    default:  // kernel TLS among them, declined: see the constructor
      return 0;
  }
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bridge socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

[[noreturn]] void ThrowSslError(const char* what) {
  throw boost::system::system_error(
      error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), what);
}

// What an SSL call needs before it can go on.
enum class Want { nothing, read, write };

Want WantOf(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return Want::read;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return Want::write;
  return Want::nothing;
}

// One SSL object for both directions: a reader and a writer coroutine share it on the
// connection's executor, so its calls never overlap, but either may have to wait for what the
// other's call then does (a renegotiation that SSL_write starts and SSL_read completes, a
// handshake record that SSL_read could not send). Every call therefore wakes the waits it may
// have ended; in the steady state a write wakes no reader and a read no writer.
class TlsOnSocket : public TlsConn, public std::enable_shared_from_this<TlsOnSocket> {
 public:
  TlsOnSocket(ConnPtr owner, tcp::socket& socket, std::shared_ptr<asio::ssl::context> context,
              const std::optional<std::string>& server_name)
      : owner_(std::move(owner)),
        socket_(socket),
        context_(std::move(context)),
        io_(socket),
        ssl_(SSL_new(context_->native_handle()), SSL_free),
        client_(server_name.has_value()),
        reader_(socket.get_executor()),
        writer_(socket.get_executor()),
        handshaker_(socket.get_executor()) {
    if (!ssl_) ThrowSslError("SSL_new");
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) ThrowSslError("BIO_new");
    BIO_set_data(bio, &io_);
    BIO_set_init(bio, 1);
    SSL* ssl = ssl_.get();
    SSL_set_bio(ssl, bio, bio);
    // A write takes a record per call, so that what each record carries is known; a record that
    // OpenSSL had to leave unfinished may be retried from the caller's next buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kReadBufferSize);
    // A peer that closes without close_notify ends the stream as far as we are concerned, and
    // leaves writes alone.
    std::uint64_t options = SSL_OP_IGNORE_UNEXPECTED_EOF;
#ifdef SSL_OP_ENABLE_KTLS
    // OpenSSL offers kernel TLS to the BIO at each change of keys. The BIO declines: the kernel
    // would send from the caller's memory, which a cancelled write may already have freed, and
    // OpenSSL would write plaintext records one send each. So it costs a flush at most.
    options |= SSL_OP_ENABLE_KTLS;
#endif
    SSL_set_options(ssl, options);
    if (client_) {
      NameServer(ssl, *server_name);
      SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
      SSL_set_connect_state(ssl);
    } else {
      SSL_set_accept_state(ssl);
    }
  }

  asio::awaitable<Error> Handshake() override {
    auto self = shared_from_this();
    co_return Error(co_await EnsureHandshake(writer_.io.deadline()));
  }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto self = shared_from_this();
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (!Handshaken()) {
      if (error_code ec = co_await EnsureHandshake(reader_.io.deadline()))
        co_return IoResult{ec, 0};
    }
    if (Passed(reader_.io.deadline())) co_return IoResult{ConnErrc::timeout, 0};
    auto state = co_await asio::this_coro::cancellation_state;
    // Bytes are taken only where the caller can no longer be cancelled before it has them: at
    // once when nothing can cancel it (a session's reader), else after a suspension.
    bool may_take = !state.slot().is_connected();
    for (;;) {
      if (closed_) co_return IoResult{ConnErrc::closed, 0};
      if (IsCancelled(state)) co_return IoResult{asio::error::operation_aborted, 0};
      if (!may_take) {
        if (!co_await ReadyToHandOver()) co_return IoResult{asio::error::operation_aborted, 0};
        may_take = true;
        continue;
      }
      auto [result, want] = ReadNow(buffer);
      if (want == Want::nothing) co_return result;
      if (error_code ec = co_await Wait(reader_, want)) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<error_code> WaitReadable() override {
    auto self = shared_from_this();
    if (closed_) co_return ConnErrc::closed;
    if (!Handshaken()) {
      if (error_code ec = co_await EnsureHandshake(reader_.io.deadline())) co_return ec;
    }
    for (;;) {
      if (closed_) co_return ConnErrc::closed;
      if (read_error_ || SSL_pending(ssl_.get()) > 0) co_return error_code{};
      // Processes what has arrived without taking it.
      char c;
      std::size_t n = 0;
      const int e = Call(reader_, [&](SSL* ssl) { return SSL_peek_ex(ssl, &c, 1, &n); });
      if (e == SSL_ERROR_NONE) co_return error_code{};
      const Want want = WantOf(e);
      if (want == Want::nothing) {
        read_error_ = Failure(e, false);
        co_return error_code{};
      }
      if (error_code ec = co_await Wait(reader_, want)) co_return ec;
    }
  }

  bool ReadReady() override {
    if (closed_ || read_error_ || handshake_.Error() || SSL_has_pending(ssl_.get())) return true;
    char c;
    const ssize_t n = ::recv(io_.descriptor(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  IoResult TryRead(asio::mutable_buffer buffer) override {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    if (Passed(reader_.io.deadline())) return IoResult{ConnErrc::timeout, 0};
    if (handshake_.Done() && handshake_.Error()) return IoResult{handshake_.Error(), 0};
    if (!handshake_.Done() || reader_.io.pending()) return IoResult{asio::error::would_block, 0};
    if (buffer.size() == 0) return IoResult{};
    auto [result, want] = ReadNow(buffer);
    if (want != Want::nothing) return IoResult{asio::error::would_block, 0};
    return result;
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    auto self = shared_from_this();
    if (closed_) co_return IoResult{ConnErrc::closed, 0};
    if (write_failed_) co_return IoResult{write_failed_, 0};
    if (!Handshaken()) {
      if (error_code ec = co_await EnsureHandshake(writer_.io.deadline()))
        co_return IoResult{ec, 0};
    }
    if (IsCancelled(co_await asio::this_coro::cancellation_state)) {
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    const auto* data = static_cast<const char*>(buffer.data());
    const std::size_t size = buffer.size();
    // What a TryWrite took and could not send yet are this buffer's first bytes.
    std::size_t pos = std::min(carried_, size);
    carried_ -= pos;
    error_code ec;
    if (Passed(writer_.io.deadline())) ec = ConnErrc::timeout;
    while (!ec) {
      Want need = Want::nothing;
      // What is staged goes first; more records only once the socket has taken all of it, so
      // that nothing waiting for the socket is copied about.
      if (closed_) ec = ConnErrc::closed;
      if (ec || (ec = io_.Flush())) break;
      if (pos < size && SSL_renegotiate_pending(ssl_.get())) {
        ec = co_await Renegotiate();
        continue;
      }
      while (!io_.staged() && !closed_ && pos < size) {
        while (!closed_ && pos < size && io_.room() >= kRecordRoom) {
          auto [n, want, failure] = WriteRecord(data + pos, size - pos);
          pos += n;
          ec = failure;
          need = want;
          if (ec || need != Want::nothing) break;
        }
        if (!ec) ec = io_.Flush();
        if (ec || need != Want::nothing) break;
      }
      if (closed_) ec = ConnErrc::closed;
      if (ec) break;
      if (pos == size && io_.unsent_plaintext() <= carried_) break;
      ec = co_await Wait(writer_, need == Want::nothing ? Want::write : need);
    }
    const std::size_t unsent =
        io_.unsent_plaintext() > carried_ ? io_.unsent_plaintext() - carried_ : 0;
    const std::size_t went = pos - std::min(pos, unsent);
    if (ec) {
      // The record stream is cut: nothing more of it goes out.
      write_failed_ = ec;
      io_.Drop();
      carried_ = 0;
    }
    co_return IoResult{ec, went};
  }

  // Small pieces (a frame's header and payload) go out together in one record. What is taken
  // and cannot go yet is carried, also when none of it went and the answer is would_block: the
  // caller's next Write starts with the same bytes, as Conn's contract requires.
  IoResult TryWrite(std::span<const asio::const_buffer> buffers) override {
    if (closed_) return IoResult{ConnErrc::closed, 0};
    if (write_failed_) return IoResult{write_failed_, 0};
    if (handshake_.Done() && handshake_.Error()) return IoResult{handshake_.Error(), 0};
    if (!handshake_.Done() || writer_.io.pending() || carried_ > 0 || io_.staged() ||
        pending_record_ > 0 || Passed(writer_.io.deadline()) ||
        SSL_renegotiate_pending(ssl_.get())) {
      return IoResult{asio::error::would_block, 0};
    }
    std::size_t total = 0;
    for (const auto& b : buffers)
      total += b.size();
    std::size_t taken = 0;
    std::size_t index = 0, offset = 0;  // where `taken` is in `buffers`
    char scratch[kRecordSize];
    error_code ec;
    while (taken < total && io_.room() >= kRecordRoom) {
      while (offset == buffers[index].size()) {
        ++index;
        offset = 0;
      }
      // The first record takes what does not fill a whole one, so that the rest leaves in full
      // records straight from the caller's memory; only it may need pieces copied together.
      std::size_t size = (total - taken) % kRecordSize;
      if (size == 0) size = kRecordSize;
      const char* data = static_cast<const char*>(buffers[index].data()) + offset;
      if (buffers[index].size() - offset < size) {
        std::size_t copied = 0;
        for (std::size_t i = index, at = offset; copied < size; ++i, at = 0) {
          const std::size_t take = std::min(buffers[i].size() - at, size - copied);
          std::memcpy(scratch + copied, static_cast<const char*>(buffers[i].data()) + at, take);
          copied += take;
        }
        data = scratch;
      }
      auto [n, want, failure] = WriteRecord(data, size);
      ec = failure;
      if (ec || want != Want::nothing) break;
      taken += n;
      for (offset += n; index < buffers.size() && offset > buffers[index].size(); ++index)
        offset -= buffers[index].size();
    }
    if (!ec) ec = io_.Flush();
    const std::size_t went = taken - std::min(taken, io_.unsent_plaintext());
    if (ec) {
      write_failed_ = ec;
      io_.Drop();
      return IoResult{ec, went};
    }
    carried_ = taken - went;
    if (went == 0) return IoResult{asio::error::would_block, 0};
    return IoResult{{}, went};
  }

  error_code Close() override {
    if (closed_.exchange(true)) return ConnErrc::closed;
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      (void)self->owner_->Close();
      self->progress_.Notify();
      self->reader_.io.StopTimer();
      self->writer_.io.StopTimer();
      self->handshaker_.io.StopTimer();
    });
    return {};
  }
  // A half-close under TLS would cut the record stream; not offered.
  error_code CloseWrite() override {
    return ConnErrc::not_supported;
  }

  error_code SetReadDeadline(SteadyTime deadline) override {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), deadline] {
      self->reader_.io.SetDeadline(deadline, *self);
    });
    return {};
  }
  error_code SetWriteDeadline(SteadyTime deadline) override {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), deadline] {
      self->writer_.io.SetDeadline(deadline, *self);
    });
    return {};
  }
  std::string LocalAddr() const override {
    return owner_->LocalAddr();
  }
  std::string RemoteAddr() const override {
    return owner_->RemoteAddr();
  }
  asio::any_io_executor get_executor() const override {
    return socket_.get_executor();
  }

 private:
  // A reader, the writer or the handshake: each waits on the socket with its own deadline.
  struct Side {
    explicit Side(const asio::any_io_executor& executor) : io(executor) {}
    IoDirection io;
    Want waiting = Want::nothing;
    bool woken = false;
  };

  struct ReadStep {
    IoResult result;
    Want want = Want::nothing;
  };
  struct WriteStep {
    std::size_t n = 0;  // plaintext that has all gone
    Want want = Want::nothing;
    error_code failure;
  };

  // One SSL call on behalf of `side`; its SSL_get_error. Afterwards another side's wait that
  // the call may have made needless ends: a receive may have brought what a reader waits for, a
  // send may have flushed a record that a side waits to finish, and a handshake step changes
  // what either may do.
  template <typename F>
  int Call(Side& side, F&& f) {
    SSL* ssl = ssl_.get();
    ERR_clear_error();
    io_.error.clear();
    const std::uint64_t received = io_.received, sent = io_.sent, staged = io_.staged_total();
    const bool handshaking = SSL_in_init(ssl);
    const int r = f(ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // What a read produced (an alert) goes now; a write's records wait for the rest of its batch.
    if (&side != &writer_ && io_.staged_total() != staged) (void)io_.Flush();
    const bool moved = handshaking || SSL_in_init(ssl);
    if (moved || SSL_renegotiate_pending(ssl)) progress_.Notify();
    for (Side* other : {&reader_, &writer_, &handshaker_}) {
      if (other == &side || other->waiting == Want::nothing || other->woken) continue;
      if (moved || (other->waiting == Want::read && io_.received != received) ||
          (other->waiting == Want::write && io_.sent != sent)) {
        other->woken = true;
        other->io.Cancel(asio::cancellation_type::partial);
      }
    }
    return e;
  }

  // Waits until the socket is ready for `want`, within the side's deadline and the awaiting
  // coroutine's cancellation; success too when another side's call may have done the work.
  asio::awaitable<error_code> Wait(Side& side, Want want) {
    if (closed_) co_return ConnErrc::closed;
    if (Passed(side.io.deadline())) co_return ConnErrc::timeout;
    auto state = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(state)) co_return asio::error::operation_aborted;
    CancelHook hook(state.slot(), [&side](asio::cancellation_type t) { side.io.Cancel(t); });
    side.io.Begin(*this);
    side.waiting = want;
    side.woken = false;
    const auto what =
        want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    auto [ec] =
        co_await socket_.async_wait(what, asio::bind_cancellation_slot(side.io.slot(), kUseTuple));
    ec = side.io.End(ec, closed_);
    side.waiting = Want::nothing;
    if (hook.fired()) co_return asio::error::operation_aborted;
    if (side.woken && ec == asio::error::operation_aborted) ec = {};
    co_return ec;
  }

  // What OpenSSL has and the socket gives without waiting, up to `buffer`'s size.
  ReadStep ReadNow(asio::mutable_buffer buffer) {
    if (read_error_) return ReadStep{IoResult{read_error_, 0}};
    auto* out = static_cast<char*>(buffer.data());
    std::size_t total = 0;
    while (total < buffer.size()) {
      std::size_t n = 0;
      const int e = Call(reader_, [&](SSL* ssl) {
        return SSL_read_ex(ssl, out + total, buffer.size() - total, &n);
      });
      if (e == SSL_ERROR_NONE) {
        total += n;
        // A record at a time; more only while OpenSSL holds some already.
        if (!SSL_has_pending(ssl_.get())) break;
        continue;
      }
      if (const Want want = WantOf(e); want != Want::nothing) {
        if (total > 0) break;
        return ReadStep{IoResult{}, want};
      }
      // Kept for the next read when bytes come first.
      read_error_ = Failure(e, false);
      break;
    }
    if (total > 0) return ReadStep{IoResult{{}, total}};
    return ReadStep{IoResult{read_error_, 0}};
  }

  // A TLS 1.2 renegotiation that the peer asked for. OpenSSL takes application data between its
  // messages only while SSL_read runs it: run by SSL_write, such data fails the connection. So
  // the writer moves it on through SSL_peek, which takes nothing, and where data comes first it
  // waits until the reader's calls have moved things on.
  asio::awaitable<error_code> Renegotiate() {
    char c;
    std::size_t n = 0;
    const int e = Call(writer_, [&](SSL* ssl) { return SSL_peek_ex(ssl, &c, 1, &n); });
    // Over, perhaps in this very call: whether data is there is the reader's business.
    if (!SSL_renegotiate_pending(ssl_.get())) co_return error_code{};
    if (e == SSL_ERROR_NONE) {
      const Event::Woken woken = co_await progress_.Wait(writer_.io.deadline());
      if (woken == Event::Woken::timed_out) co_return ConnErrc::timeout;
      if (woken == Event::Woken::cancelled) co_return asio::error::operation_aborted;
      co_return error_code{};
    }
    if (const Want want = WantOf(e); want != Want::nothing) co_return co_await Wait(writer_, want);
    co_return Failure(e, false);
  }

  // One record of `data` into the staging, or the record begun earlier, which OpenSSL requires to
  // be retried on its own bytes.
  WriteStep WriteRecord(const char* data, std::size_t size) {
    if (pending_record_ > 0) size = std::min(size, pending_record_);
    std::size_t n = 0;
    const int e = Call(writer_, [&](SSL* ssl) { return SSL_write_ex(ssl, data, size, &n); });
    if (e == SSL_ERROR_NONE) {
      pending_record_ = 0;
      io_.Account(n);
      return WriteStep{n, Want::nothing, {}};
    }
    if (const Want want = WantOf(e); want != Want::nothing) {
      if (pending_record_ == 0) pending_record_ = std::min(size, kRecordSize);
      return WriteStep{0, want, {}};
    }
    return WriteStep{0, Want::nothing, Failure(e, false)};
  }

  // Done and good: no coroutine to await on every read and write.
  bool Handshaken() const {
    return handshake_.Succeeded();
  }

  // Runs the handshake once, bounded by `deadline`; an operation that arrives meanwhile waits for
  // it.
  asio::awaitable<error_code> EnsureHandshake(SteadyTime deadline) {
    if (auto settled = co_await handshake_.WaitOrStart(deadline)) co_return *settled;
    handshaker_.io.SetDeadline(deadline, *this);
    error_code ec;
    for (;;) {
      if (closed_) {
        ec = ConnErrc::closed;
        break;
      }
      const int e = Call(handshaker_, [](SSL* ssl) { return SSL_do_handshake(ssl); });
      Want want = WantOf(e);
      if (e == SSL_ERROR_NONE) {
        // The last flight goes before the handshake counts as done: a client that only reads
        // next would otherwise wait for the answer to a Finished still here.
        if ((ec = io_.Flush()) || !io_.staged()) break;
        want = Want::write;
      } else if (want == Want::nothing) {
        ec = Failure(e, true);
        break;
      }
      if ((ec = co_await Wait(handshaker_, want))) break;
    }
    if (ec && client_) ec = HandshakeFailure(ssl_.get(), ec);
    handshake_.Finish(ec);
    if (ec) (void)owner_->Close();
    co_return ec;
  }

  // The error of a failed SSL call, as the TLS stream over a Conn reports it.
  error_code Failure(int ssl_error, bool handshake) {
    switch (ssl_error) {
      case SSL_ERROR_ZERO_RETURN:
        // The peer closed, with or without close_notify: the end of the stream, and of a
        // handshake cut short.
        return handshake ? error_code(asio::ssl::error::stream_truncated)
                         : error_code(asio::error::eof);
      case SSL_ERROR_SYSCALL:
        if (io_.error) return io_.error;
        if (unsigned long e = ERR_get_error())
          return error_code(static_cast<int>(e), asio::error::get_ssl_category());
        return asio::ssl::error::unspecified_system_error;
      case SSL_ERROR_SSL:
        return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      default:
        return asio::ssl::error::unexpected_result;
    }
  }

  ConnPtr owner_;  // the TCP Conn whose socket this is: it closes it
  tcp::socket& socket_;
  std::shared_ptr<asio::ssl::context> context_;
  SocketIo io_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  const bool client_;
  Side reader_;
  Side writer_;
  Side handshaker_;
  HandshakeOnce handshake_;
  Event progress_;  // a call while a renegotiation is asked for or under way
  error_code read_error_;
  error_code write_failed_;
  // Bytes that TryWrite took and reported as not written: the next Write starts with them.
  std::size_t carried_ = 0;
  // The plaintext of a record that OpenSSL began and could not stage; the next write retries it.
  std::size_t pending_record_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<TlsConn> MakeTlsOnSocket(ConnPtr owner, tcp::socket& socket,
                                         std::shared_ptr<asio::ssl::context> context,
                                         const std::optional<std::string>& server_name) {
  return std::make_shared<TlsOnSocket>(std::move(owner), socket, std::move(context), server_name);
}

}  // namespace bridge::util::detail
