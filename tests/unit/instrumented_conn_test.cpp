/*
 * Checks that the reader and writer wrappers add the byte counts their connection reports to the
 * session's counters. The scripted connection supplies a count and an error for each call, and the
 * wrappers update counters handed over from the metrics. A copy of the metrics made beforehand
 * must show the same totals, which proves that copies share their counters.
 */
#include "util/net/instrumented_conn.hpp"
#include "state/session_metrics.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;

// Gives scripted results: a read of `read_n` bytes with `read_ec`, a write that takes `write_n`.
class ScriptedConn : public Conn {
 public:
  // These values stay in force until a test changes them. The buffers are not touched, so the
  // counts need not match any real data.
  std::size_t read_n = 0, write_n = 0;
  boost::system::error_code read_ec, write_ec;
  asio::awaitable<IoResult> Read(asio::mutable_buffer) override {
    co_return IoResult{read_ec, read_n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer) override {
    co_return IoResult{write_ec, write_n};
  }
  boost::system::error_code Close() override { return {}; }
  boost::system::error_code SetReadDeadline(SteadyTime) override { return {}; }
  boost::system::error_code SetWriteDeadline(SteadyTime) override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() const override { return {}; }
};

TEST(Instrumented, CountsWhatTheSourceAndSinkReport) {
  state::SessionMetrics m = state::SessionMetrics::New(Now());
  state::SessionInfo early;
  // The cast assigns just the metrics part of the session record and leaves its other fields
  // alone.
  static_cast<state::SessionMetrics&>(early) = m;  // a copy taken before any byte moved
  ScriptedConn conn;
  InstrumentedReader reader(conn, m.RemoteBytesRead);
  InstrumentedWriter writer(conn, m.LocalBytesWritten);
  asio::io_context io;
  char buf[16];
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    conn.read_ec = asio::error::eof;
    conn.read_n = 0;
    co_await reader.Read(asio::buffer(buf));
    // A read may deliver bytes together with end of file. Those 7 must be counted despite the
    // error, while the empty read before adds nothing.
    conn.read_n = 7;
    IoResult r = co_await reader.Read(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof);
    EXPECT_EQ(r.n, 7u);
    conn.write_n = 3;
    conn.write_ec = asio::error::broken_pipe;
    // Ten bytes are offered and three taken before the error, so the counter must grow by 3 and
    // not by 10.
    r = co_await writer.Write(asio::buffer(buf, 10));
    EXPECT_EQ(r.n, 3u);
  });
  EXPECT_EQ(*early.RemoteBytesRead, 7);
  EXPECT_EQ(*early.LocalBytesWritten, 3);
  EXPECT_EQ(*m.RemoteBytesWritten + *m.LocalBytesRead + *m.WriteTimeouts + *m.ReadTimeouts, 0);
  EXPECT_FALSE(*m.ProxyClosed || *m.TunnelClosed);
  // Set through one copy and read through the other: the flags are shared like the counters.
  m.ProxyClosed->store(true);
  EXPECT_TRUE(*early.ProxyClosed);
}

}  // namespace
}  // namespace bridge::util
