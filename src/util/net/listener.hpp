// Accept loops for TCP and unix-domain listeners. Every accepted connection becomes a Conn on a
// strand of its own, is served by a task of its own and is tracked until that task ends or the
// connection is released from the listener's care. Close stops accepting and closes every
// tracked connection; a second Close does nothing. A failing accept (out of descriptors, say)
// pauses the loop, 5 ms doubling up to 1 s as Go's servers do, instead of spinning or ending it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(ConnPtr)>;

  // Listens and starts accepting. The unix-domain listener replaces a stale file at `path` and
  // removes its file when closed. `task` names the task of each connection in the log line of
  // an unexpected exception, which ends that connection only.
  static boost::system::result<std::shared_ptr<Listener>> ListenTcp(
      boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Serve serve,
      const char* task = "connection");
  static boost::system::result<std::shared_ptr<Listener>> ListenUnix(
      boost::asio::io_context& io, const std::string& path, Serve serve,
      const char* task = "connection");
  virtual ~Listener() = default;

  // Safe from any thread.
  void Close();
  // The connection is no longer the listener's to close (a tunnel that lives on its own).
  void Release(const ConnPtr& conn);
  std::size_t NumTracked() const;
  // The bound port (TCP) or path (unix).
  virtual std::string Address() const = 0;

 protected:
  Listener(Serve serve, const char* task) : serve_(std::move(serve)), task_(task) {}
  // Whether the listener still takes connections; the connection is tracked when it does.
  bool Track(const ConnPtr& conn);
  // Runs `serve_` for one connection, then (also after an exception) closes it and stops
  // tracking it.
  static boost::asio::awaitable<void> ServeOne(std::shared_ptr<Listener> self, ConnPtr conn);
  const char* task() const { return task_; }
  virtual void CloseAcceptor() = 0;
  bool closed() const;

 private:
  Serve serve_;
  const char* task_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<ConnPtr> tracked_;
};

// Connections made inside the process: Connect joins a pipe (MakePipe), keeps one end for the
// caller and serves the other, both on the caller's executor, so that the two sides and what
// they do share one strand. Tracked and closed as accepted connections are; once closed,
// Connect gives nothing.
class PipeListener : public Listener {
 public:
  // `address` is the listener's own ("127.0.0.1:PORT"); each pipe's far end gets a port of its
  // own on the same host, as a socket would.
  static std::shared_ptr<PipeListener> Make(Serve serve, const char* task, std::string address,
                                            std::size_t capacity);
  ConnPtr Connect(boost::asio::any_io_executor executor);
  std::string Address() const override { return address_; }

 private:
  PipeListener(Serve serve, const char* task, std::string address, std::size_t capacity);
  void CloseAcceptor() override {}

  const std::string address_;
  const std::string host_;
  const std::size_t capacity_;
  std::atomic<unsigned> next_port_{0};
};

}  // namespace bridge::util
