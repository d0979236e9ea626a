// One stream of a session: a flow-controlled byte stream that behaves as a Conn.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "multiplexer/receive_buffers.hpp"
#include "util/net/conn.hpp"
#include "util/sync/event.hpp"

namespace bridge::multiplexer {

class Session;

class Stream : public util::Conn, public std::enable_shared_from_this<Stream> {
 public:
  enum class State { SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  ~Stream() override;

  std::uint32_t id() const { return id_; }
  State state() const { return state_; }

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

  // Applies the flags of an incoming frame; "unexpected flag" for a FIN the state forbids.
  util::Error ProcessFlags(std::uint16_t flags);
  bool FinAllowed() const {
    return state_ == State::SynReceived || state_ == State::Established ||
           state_ == State::LocalClose;
  }
  void IncreaseSendWindow(std::uint32_t length);
  // Makes room for `length` incoming bytes and returns where they go.
  char* PrepareIncoming(std::uint32_t length);
  void CommitIncoming(std::uint32_t length);
  // Moves `n` buffered bytes (at most what is there) to `out`; returns `n`.
  std::size_t TakeBuffered(boost::asio::mutable_buffer out, std::size_t n);
  // A drained buffer goes back to the session's pool.
  void GiveBackBuffer();
  // What the peer's window can grow by once `consumed` more bytes are read.
  std::int64_t WindowIncrement(std::size_t consumed) const;
  // Grants the peer more window when worth it (or when flags are due), counting `consumed`
  // bytes that a read is about to take.
  boost::asio::awaitable<util::Error> SendWindowUpdate(std::size_t consumed);
  bool WindowUpdateDue(std::size_t consumed) const;
  std::uint16_t SendFlags();
  void DoClose();
  void ForceClose();
  void StartCloseTimer();
  void WakeAll();

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;
  State state_ = State::SynReceived;
  bool acked_ = false;
  std::uint32_t recv_window_;
  std::uint32_t send_window_;
  std::uint32_t incoming_ = 0;  // bytes being read into the buffer right now
  ReceiveBuffer buffer_;
  std::size_t head_ = 0, tail_ = 0;
  util::SteadyTime read_deadline_ = util::kNoDeadline;
  util::SteadyTime write_deadline_ = util::kNoDeadline;
  util::Event read_event_;
  util::Event write_event_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
};

}  // namespace bridge::multiplexer
