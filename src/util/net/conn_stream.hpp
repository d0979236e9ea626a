// Lets asio/Beast algorithms (HTTP parsers, TLS streams) run over any Conn: an AsyncReadStream
// and AsyncWriteStream whose operations are the Conn's Read and Write.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

namespace detail {
// `caller` is the executor of the operation's handler, where the Conn operation runs.
void StartConnRead(
    ConnPtr conn, boost::asio::mutable_buffer buffer, boost::asio::any_io_executor caller,
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> h);
// A zero-size buffer completes with no error and 0 bytes, without reaching the Conn's Write.
void StartConnWrite(
    ConnPtr conn, boost::asio::const_buffer buffer, boost::asio::any_io_executor caller,
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> h);
}  // namespace detail

// Each operation handles one buffer: FirstOf picks it, and the detail functions run the Conn's
// coroutine on the handler's executor and pass its result to the handler.
class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = ConnStream;
  // `conn` must not be null, since get_executor and both operations dereference it.
  explicit ConnStream(ConnPtr conn) : conn_(std::move(conn)) {}
  // Stream wrappers such as Asio's TLS stream ask for the lowest layer; this class ends the chain
  // by returning itself.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  executor_type get_executor() const { return conn_->get_executor(); }
  const ConnPtr& conn() const { return conn_; }

  // Sizes 0, 5 and 300 give a read of at most 5 bytes. Such a short read is allowed, and composed
  // operations like async_read call again for the rest.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first = FirstOf<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ConnPtr conn, boost::asio::mutable_buffer b) {
          // The executor is looked up before `handler` and `conn` are moved from. A handler
          // without one of its own runs on the connection's.
          boost::asio::any_io_executor caller =
              boost::asio::get_associated_executor(handler, conn->get_executor());
          detail::StartConnRead(std::move(conn), b, std::move(caller), std::move(handler));
        },
        token, conn_, first);
  }

  // With buffers of 20 and 100 bytes, a successful call reports 20, and async_write returns with
  // the remaining 100. Header and payload in separate buffers thus become separate Conn writes.
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer first = FirstOf<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ConnPtr conn, boost::asio::const_buffer b) {
          boost::asio::any_io_executor caller =
              boost::asio::get_associated_executor(handler, conn->get_executor());
          detail::StartConnWrite(std::move(conn), b, std::move(caller), std::move(handler));
        },
        token, conn_, first);
  }

 private:
  // Skipping empty buffers matters because a zero-byte result would look like no progress while
  // data remains. If all are empty, the returned empty buffer makes the operation complete at
  // once.
  template <typename Buffer, typename Sequence>
  static Buffer FirstOf(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  ConnPtr conn_;
};

}  // namespace bridge::util
