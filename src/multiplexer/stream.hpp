// One stream of a session: a flow-controlled byte stream that behaves as a Conn. Its protocol
// state lives in a StreamCore; the Stream holds the bytes and the waiters.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "multiplexer/receive_buffers.hpp"
#include "multiplexer/stream_core.hpp"
#include "util/net/conn.hpp"
#include "util/sync/event.hpp"

namespace bridge::multiplexer {

class Session;

class Stream : public util::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  ~Stream() override;

  std::uint32_t id() const { return core_.id(); }
  StreamState state() const { return core_.state(); }

  boost::asio::awaitable<util::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  util::IoResult TryRead(boost::asio::mutable_buffer out) override;
  boost::asio::awaitable<util::IoResult> Write(boost::asio::const_buffer buffer) override;
  // Sends FIN; reading stays possible until the peer's FIN.
  boost::system::error_code Close() override;
  boost::system::error_code CloseWrite() override { return Close(); }
  boost::system::error_code SetReadDeadline(util::SteadyTime deadline) override;
  boost::system::error_code SetWriteDeadline(util::SteadyTime deadline) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  boost::asio::any_io_executor get_executor() const override;

 private:
  friend class Session;

  // Wakes the waiters and releases the stream as the peer's flags say.
  void AfterFlags(const StreamCore::FlagsOutcome& outcome);
  // Makes room for `length` incoming bytes and returns where they go.
  char* PrepareIncoming(std::uint32_t length);
  void CommitIncoming(std::uint32_t length);
  // Moves `n` buffered bytes (at most what is there) to `out`; returns `n`.
  std::size_t TakeBuffered(boost::asio::mutable_buffer out, std::size_t n);
  // A drained buffer goes back to the session's pool.
  void GiveBackBuffer();
  // Bytes held for the reader once it takes `consumed` more, those being read in included.
  std::size_t BufferedAfter(std::size_t consumed) const {
    return tail_ - head_ - consumed + incoming_;
  }
  // Grants the peer more window when worth it (or acknowledges the stream), counting
  // `consumed` bytes that a read is about to take.
  boost::asio::awaitable<util::Error> SendWindowUpdate(std::size_t consumed);
  // The error a read's window update met after that read had handed its bytes over, once, and
  // only while the stream is not over.
  boost::system::error_code TakeDeferredError();
  bool Over() const;
  void DoClose();
  void ForceClose();
  void StartCloseTimer();
  void WakeAll();

  std::shared_ptr<Session> session_;
  StreamCore core_;
  std::uint32_t incoming_ = 0;  // bytes being read into the buffer right now
  ReceiveBuffer buffer_;
  std::size_t head_ = 0, tail_ = 0;
  boost::system::error_code deferred_error_;
  util::SteadyTime read_deadline_ = util::kNoDeadline;
  util::SteadyTime write_deadline_ = util::kNoDeadline;
  util::Event read_event_;
  util::Event write_event_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
};

}  // namespace bridge::multiplexer
