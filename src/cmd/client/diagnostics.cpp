/*
 * Answers HTTP requests for diagnostics on a TCP listener. Start opens the listener, which runs
 * Serve as one coroutine per connection; Serve reads requests in a loop and sends each down one of
 * three ways: profiling pages for loopback peers, the shared report at /stats, or a page
 * registered with SetPage. The mutex guards the registered renderers, which are copied under it
 * and called after its release, so a slow one does not hold up registration. Deadlines on the
 * connection bound the waits for requests and writes.
 */
#include "cmd/client/diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log/logger.hpp"
#include "util/net/conn_stream.hpp"
#include "util/sync/deadline.hpp"
#include "util/text/text.hpp"

namespace bridge::cmd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kPprof = "/debug/pprof/";

// Any status without a case gets the text of a 500, so a renderer or page that returns a new code
// needs a case here as well.
const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 503:
      return "Service Unavailable";
    case 501:
      return "Not Implemented";
    default:
      return "Internal Server Error";
  }
}

const SharedReport::Text kNoReport{503, "the report is not available now\n"};

// One send for both where the socket takes them at once.
asio::awaitable<util::IoResult> WriteBoth(util::Conn& conn, std::string_view first,
                                          std::string_view second) {
  const asio::const_buffer both[] = {asio::buffer(first), asio::buffer(second)};
  util::IoResult result = conn.TryWrite(both);
  // A socket that cannot take data now is no failure: the result is cleared, and both parts go
  // through the awaited Write below.
  if (result.ec == asio::error::would_block) result = {};
  if (result.ec) co_return result;
  // Example: with parts of 100 and 500 bytes and 150 taken at once, the first part is skipped,
  // sent drops to 50, and Write gets the remaining 450 bytes of the second. An empty part is
  // skipped without a write.
  std::size_t sent = result.n;
  const std::string_view parts[] = {first, second};
  for (std::string_view part : parts) {
    if (sent >= part.size()) {
      sent -= part.size();
      continue;
    }
    util::IoResult rest = co_await conn.Write(asio::buffer(part.substr(sent)));
    sent = 0;
    result.n += rest.n;
    result.ec = rest.ec;
    if (rest.ec) break;
  }
  co_return result;
}

}  // namespace

std::shared_ptr<DiagnosticsServer> DiagnosticsServer::Start(asio::io_context& io,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            DiagnosticsSettings settings,
                                                            boost::system::error_code* error) {
  std::shared_ptr<DiagnosticsServer> server(new DiagnosticsServer(settings));
  // The handler holds a weak pointer because the server owns the listener, and a strong one would
  // form a cycle that keeps both alive. While a connection is served, the locked pointer keeps the
  // server in existence.
  std::weak_ptr<DiagnosticsServer> weak = server;
  auto listener = util::Listener::ListenTcp(
      io, endpoint,
      [weak](util::ConnPtr conn) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->Serve(std::move(conn));
      },
      "diagnostics connection");
  if (!listener) {
    if (error) *error = listener.error();
    return nullptr;
  }
  server->listener_ = *listener;
  return server;
}

void DiagnosticsServer::SetStats(StatsRenderer render) {
  std::lock_guard lock(mu_);
  stats_ = std::move(render);
}

// A second call for the same path replaces the page. The path must come without a query, which
// Serve cuts off before the look-up, and /stats is answered before registered pages are tried.
void DiagnosticsServer::SetPage(std::string path, StatsRenderer render, std::string content_type) {
  std::lock_guard lock(mu_);
  pages_by_path_[std::move(path)] = Page{std::move(render), std::move(content_type)};
}

void DiagnosticsServer::Close() {
  if (listener_) listener_->Close();
  stats_report_.Close();
  pages_.Close();
}

int DiagnosticsServer::Port() const {
  if (!listener_) return 0;
  const std::string address = listener_->Address();
  int port = 0;
  std::from_chars(address.data(), address.data() + address.size(), port);
  return port;
}

std::string DiagnosticsServer::Respond(const std::string& path, bool keep_alive, bool head) {
  int status = 404;
  std::string body = "404 page not found\n";
  std::string content_type = "text/plain; charset=utf-8";
  StatsRenderer render;
  {
    std::lock_guard lock(mu_);
    if (auto it = pages_by_path_.find(path); it != pages_by_path_.end()) {
      render = it->second.render;
      content_type = it->second.content_type;
    }
  }
  if (render) body = render(status);
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n", status,
      StatusText(status), content_type, body.size(), keep_alive ? "" : "Connection: close\r\n");
  // Content-Length above keeps the full body size for a HEAD request too, which is what a GET
  // would have returned.
  if (!head) response += body;
  return response;
}

SharedReport::Text DiagnosticsServer::RenderStats() {
  StatsRenderer render;
  {
    std::lock_guard lock(mu_);
    render = stats_;
  }
  SharedReport::Text text{404, "404 page not found\n"};
  if (render) text.body = render(text.status);
  return text;
}

asio::awaitable<void> DiagnosticsServer::Serve(util::ConnPtr conn) {
  // More clients than allowed: the newest goes at once.
  if (listener_->NumTracked() > settings_.max_connections) {
    conn->Close();
    co_return;
  }
  util::ConnStream stream(conn);
  // Bounded: chunk lines and trailers are not counted in the head's limit, and a trailer field
  // of 64 KiB would make Beast's fields throw.
  boost::beast::flat_buffer buffer(32 * 1024);
  bool first = true;
  for (;;) {
    conn->SetReadDeadline(Clock::now() + (first ? settings_.head_timeout : settings_.idle_timeout));
    // A Beast parser handles a single message, so each request needs a new one. The buffer lives
    // outside the loop because it may already hold the start of the next request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (ec) break;
    // A body is read within the head's time limit; only the symbol look-up keeps it (1 MiB).
    conn->SetReadDeadline(Clock::now() + settings_.head_timeout);
    std::string_view target = parser.get().target();
    std::string path(target.substr(0, target.find('?')));
    // For /stats?x=1 the path has 6 characters and the query starts at 7. Without a question mark
    // the sizes are equal, and the test avoids a substr beyond the end, which would throw.
    std::string query(target.size() > path.size() ? target.substr(path.size() + 1) : "");
    const bool keep_body = path == kPprof + std::string("symbol");
    std::string body;
    bool body_ok = true;
    char scrap[4096];
    // Bodies are read even when they are dropped, or their bytes would be taken for the next
    // request. Each pass offers scrap afresh; need_buffer means that it is full, not that reading
    // failed. The parser lowers size by what it stored, so 3096 left of 4096 means 1000 bytes to
    // append.
    while (body_ok && !parser.is_done()) {
      parser.get().body().data = scrap;
      parser.get().body().size = sizeof scrap;
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      body_ok = !bec || bec == http::error::need_buffer;
      if (keep_body) body.append(scrap, sizeof scrap - parser.get().body().size);
      if (body.size() > (1 << 20)) body_ok = false;
    }
    if (!body_ok) break;
    const auto& req = parser.get();
    std::string response;
    // The profiling pages answer this machine only; elsewhere they do not exist.
    if (path.rfind(kPprof, 0) == 0 && IsLoopbackPeer(conn->RemoteAddr())) {
      conn->SetReadDeadline(util::kNoDeadline);
      PageAnswer page = co_await pages_.Serve(std::string(req.method_string()),
                                              path.substr(std::strlen(kPprof)), query, body, *conn);
      std::string_view answer = page.shared ? page.shared->body : page.body;
      response = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
          "\r\n",
          page.status, StatusText(page.status), page.content_type, answer.size());
      // Cleared after the head was formatted, so a HEAD request still learns the real length.
      if (req.method() == http::verb::head) answer = {};
      conn->SetWriteDeadline(Clock::now() + settings_.write_timeout);
      (void)co_await WriteBoth(*conn, response, answer);
      break;
    }
    const bool head_only = req.method() == http::verb::head;
    util::IoResult written;
    if (path == "/stats") {
      // Shared with the other requests for it: sent from the one copy, after the head.
      std::shared_ptr<const SharedReport::Text> report =
          co_await stats_report_.Get(Clock::now() + settings_.report_timeout);
      if (!report) report = std::make_shared<const SharedReport::Text>(kNoReport);
      response = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: {}\r\n{}\r\n",
          report->status, StatusText(report->status), report->body.size(),
          req.keep_alive() ? "" : "Connection: close\r\n");
      conn->SetWriteDeadline(Clock::now() + settings_.write_timeout);
      const std::string_view answer = head_only ? std::string_view() : report->body;
      written = co_await WriteBoth(*conn, response, answer);
    } else {
      response = Respond(path, req.keep_alive(), head_only);
      conn->SetWriteDeadline(Clock::now() + settings_.write_timeout);
      written = co_await conn->Write(asio::buffer(response));
    }
    // Only a timeout is logged; other write errors end the connection without a message.
    if (util::IsTimeout(written.ec)) {
      log::Process().Warn("Closed the diagnostics connection from {}: it took no answer within {}",
                          conn->RemoteAddr(),
                          util::FormatDuration(settings_.write_timeout.count()));
    }
    if (written.ec || !req.keep_alive()) break;
    // The deadline of the finished write must not stay in force while the connection waits for its
    // next request.
    conn->SetWriteDeadline(util::kNoDeadline);
    first = false;
  }
  conn->Close();
}

}  // namespace bridge::cmd
