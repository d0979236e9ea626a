#include "proxyserver/tunnel.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "metrics/metrics.hpp"
#include "proxyserver/head_rewrite.hpp"
#include "util/net/copy.hpp"
#include "util/sync/run_both.hpp"

namespace bridge::proxyserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using util::Error;

namespace {

// What the parser read beyond the message: bytes that belong to whatever follows.
std::string TakeAll(beast::flat_buffer& buffer) {
  std::string bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  return bytes;
}

}  // namespace

asio::awaitable<util::IoResult> WriteString(util::Conn& conn, std::string data) {
  co_return co_await conn.Write(asio::buffer(data));
}

asio::awaitable<void> RunTunnel(RelaySetup setup, util::ConnPtr client, beast::flat_buffer& pending,
                                unsigned version, std::string destination,
                                util::DialResult upstream) {
  if (upstream.error) {
    std::string text = upstream.error.message();
    setup.warn(fmt::format("Error dialing to {}: {}", destination, text));
    metrics::AppDialFailures().Increment();
    metrics::CountProxyAnswer(502);
    std::string answer = fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
        text.size(), text);
    util::IoResult w = co_await WriteString(*client, answer);
    if (w.ec) setup.warn(fmt::format("Error responding to client: {}", w.ec.message()));
    if (auto ec = client->Close()) {
      setup.warn(fmt::format("Error closing client connection: {}", ec.message()));
    }
    co_return;
  }
  metrics::CountProxyAnswer(200);
  co_await WriteString(*client, ProtocolOf(version) + " 200 Connection established\r\n\r\n");
  // Bytes the client sent right after its request go first.
  if (pending.size() > 0) {
    util::IoResult w = co_await WriteString(*upstream.conn, TakeAll(pending));
    if (w.ec) {
      upstream.conn->Close();
      client->Close();
      co_return;
    }
  }
  util::ConnPtr up = upstream.conn;
  // The head's buffer is not needed while the tunnel lasts, which may be long and idle.
  pending.shrink_to_fit();
  // Each direction copies until its source ends, then half-closes its destination so that the
  // end passes on while the other direction goes on.
  auto pipe = [&setup](util::ConnPtr from, util::ConnPtr to) -> asio::awaitable<void> {
    util::CopyResult r = co_await util::Copy(*from, *to, *from, *to, setup.buffers);
    if (!r.error) {
      to->CloseWrite();
      co_return;
    }
    if (r.error.code() != util::ConnErrc::closed) {
      setup.warn(fmt::format("Error copying to client: {}", r.error.message()));
    }
    from->Close();
    to->Close();
  };
  co_await util::RunBoth(pipe(client, up), pipe(up, client));
  up->Close();
  client->Close();
}

asio::awaitable<void> RelayUpgrade(RelaySetup setup, util::ConnPtr client,
                                   beast::flat_buffer& pending, Transport& transport,
                                   std::unique_ptr<Transport::Lease> lease) {
  util::ConnPtr up = lease->conn;
  // What each side had already sent goes first.
  if (lease->buffer.size() > 0) co_await WriteString(*client, TakeAll(lease->buffer));
  if (pending.size() > 0) {
    if ((co_await WriteString(*up, TakeAll(pending))).ec) {
      setup.warn("Unable to use Websocket connection");
    }
  }
  auto pipe = [&setup, up, client](util::ConnPtr from, util::ConnPtr to) -> asio::awaitable<void> {
    Error e = co_await util::Pipe(from, to, setup.buffers);
    if (e && e.code() != util::ConnErrc::closed) {
      setup.warn(fmt::format("Error copying to client: {}", e.message()));
    }
    // When either direction ends, the upstream connection goes.
    up->Close();
    client->Close();
  };
  co_await (pipe(client, up) || pipe(up, client));
  up->Close();
  client->Close();
  // The upgraded connection counted against its host's limit until now.
  transport.Release(std::move(lease), false);
}

}  // namespace bridge::proxyserver
