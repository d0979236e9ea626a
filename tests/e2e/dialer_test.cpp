// The outbound dialers against real proxies (microsocks, tinyproxy) and scripted fake ones.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/detached.hpp"
#include "support/async.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "util/net/dialer.hpp"
#include "util/net/http_connect_dialer.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/socks5.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A scripted server: for each accepted connection, `script` runs with the raw socket.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

struct Server {
  asio::io_context& io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Server(asio::io_context& context, Script script) : io(context) {
    asio::co_spawn(
        io,
        [this, script]() -> asio::awaitable<void> {
          for (;;) {
            tcp::socket socket(io);
            auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(
                io,
                [script, s = std::make_shared<tcp::socket>(std::move(
                             socket))]() -> asio::awaitable<void> { co_await script(*s); },
                log::Detached{"test server connection"});
          }
        },
        log::Detached{"test server"});
  }
  ~Server() { acceptor.close(); }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

asio::awaitable<std::string> ReadN(tcp::socket& s, std::size_t n) {
  std::string data(n, '\0');
  auto [ec, got] =
      co_await asio::async_read(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  data.resize(got);
  co_return data;
}

asio::awaitable<void> WriteAll(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

Script Echo() {
  return [](tcp::socket& s) -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
  };
}

// Dials and, on success, checks that bytes go through the tunnel both ways.
struct Outcome {
  util::Error error;
  std::string echoed;
};
// The program's table: socks5 built in, http added at start.
util::ProxyDialers ProgramDialers() {
  util::ProxyDialers dialers;
  util::http_connect::RegisterHttpProxyDialer(dialers);
  return dialers;
}

Outcome DialAndEcho(asio::io_context& io, const std::string& address, const std::string& proxy,
                    std::shared_ptr<util::Dialer> dialer = nullptr) {
  Outcome out;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto strand = asio::make_strand(io);
    util::DialResult r;
    if (dialer) {
      r = co_await dialer->Dial(strand, "tcp", address);
    } else {
      const util::ProxyDialers dialers = ProgramDialers();
      r = co_await dialers.Dial(strand, address, proxy);
    }
    out.error = r.error;
    if (!r.conn) co_return;
    co_await r.conn->Write(asio::buffer("ping", 4));
    char buf[4];
    util::IoResult got = co_await util::ReadFull(*r.conn, asio::buffer(buf));
    out.echoed.assign(buf, got.n);
    r.conn->Close();
  });
  return out;
}

class Dialers : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(Dialers, DirectAndRefusedWording) {
  Server echo(io, Echo());
  Outcome ok = DialAndEcho(io, echo.address(), "");
  EXPECT_FALSE(ok.error) << ok.error.message();
  EXPECT_EQ(ok.echoed, "ping");

  testing::ClosedPort closed_port;
  const std::string closed = closed_port.address();
  for (const std::string& proxy : {std::string(), "socks5://" + closed, "http://" + closed}) {
    Outcome refused = DialAndEcho(io, proxy.empty() ? closed : echo.address(), proxy);
    EXPECT_NE(refused.error.message().find("connect: connection refused"), std::string::npos)
        << proxy << ": " << refused.error.message();
  }
  Outcome two = DialAndEcho(io, "a:1;b:2", "");
  EXPECT_EQ(two.error.message(), "dial tcp: address a:1;b:2: too many colons in address");
  // A port past 65535 is refused, not wrapped round to the echo server's.
  const std::string echo_port = echo.address().substr(echo.address().rfind(':') + 1);
  const std::string wrapped = std::to_string(std::stoi(echo_port) + 65536);
  Outcome past = DialAndEcho(io, "127.0.0.1:" + wrapped, "");
  EXPECT_EQ(past.error.message(), "dial tcp: address " + wrapped + ": invalid port");
}

TEST_F(Dialers, RealSocks5ProxyWithAndWithoutPassword) {
  Server echo(io, Echo());
  auto open = testing::StartOnFreePort("/usr/bin/microsocks", [](int port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port)};
  });
  auto locked = testing::StartOnFreePort("/usr/bin/microsocks", [](int port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port),
                                    "-u", "user",      "-P", "secret"};
  });
  const int open_port = open.port;
  const int auth_port = locked.port;
  const std::string echo_port = echo.address().substr(10);
  struct Case {
    std::string proxy;
    std::string target;
    std::string error;  // empty: works
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:" + std::to_string(open_port), echo.address(), ""},
      {"SOCKS5H://127.0.0.1:" + std::to_string(open_port), "localhost:" + echo_port, ""},
      {"socks5://user:secret@127.0.0.1:" + std::to_string(auth_port), echo.address(), ""},
      {"socks5://user:wrong@127.0.0.1:" + std::to_string(auth_port), echo.address(),
       "username/password authentication failed"},
      {"socks5://127.0.0.1:" + std::to_string(auth_port), echo.address(),
       "no acceptable authentication methods"},
  };
  for (const auto& c : cases) {
    Outcome o = DialAndEcho(io, c.target, c.proxy);
    if (c.error.empty()) {
      EXPECT_FALSE(o.error) << c.proxy << ": " << o.error.message();
      EXPECT_EQ(o.echoed, "ping") << c.proxy;
    } else {
      EXPECT_NE(o.error.message().find(c.error), std::string::npos)
          << c.proxy << ": " << o.error.message();
    }
  }
}

TEST_F(Dialers, RealHttpConnectProxy) {
  Server echo(io, Echo());
  auto dir = std::filesystem::temp_directory_path() / ("tinyproxy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto proxy = testing::StartTinyproxy(dir.string());
  Outcome o = DialAndEcho(io, echo.address(), "http://127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(o.echoed, "ping");
  std::filesystem::remove_all(dir);
}

// A fake SOCKS5 proxy that checks the request bytes and answers as told.
Script FakeSocks(std::string selection, std::string auth_reply, std::string connect_reply,
                 std::string* seen_request = nullptr, bool* closed_by_client = nullptr,
                 bool hang_up_after_reply = false) {
  return [=](tcp::socket& s) -> asio::awaitable<void> {
    std::string greeting = co_await ReadN(s, 2);
    co_await ReadN(s, static_cast<unsigned char>(greeting[1]));
    co_await WriteAll(s, selection);
    if (!auth_reply.empty()) {
      std::string head = co_await ReadN(s, 2);
      co_await ReadN(s, static_cast<unsigned char>(head[1]));
      std::string plen = co_await ReadN(s, 1);
      co_await ReadN(s, static_cast<unsigned char>(plen[0]));
      co_await WriteAll(s, auth_reply);
    }
    if (!connect_reply.empty()) {
      std::string request = co_await ReadN(s, 5);
      if (request.size() == 5) {
        std::size_t rest = request[3] == 1   ? 5
                           : request[3] == 4 ? 17
                                             : static_cast<unsigned char>(request[4]) + 2;
        request += co_await ReadN(s, rest);
      }
      if (seen_request) *seen_request = request;
      co_await WriteAll(s, connect_reply);
      if (hang_up_after_reply) co_return;
    }
    // Then echo, or notice the client giving up.
    char buf[64];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (closed_by_client) *closed_by_client = true;
        co_return;
      }
      co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
  };
}

TEST_F(Dialers, ScriptedSocks5Answers) {
  const std::string ok(2, '\0');
  const std::string v4reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  const std::string v6reply =
      std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x04\x38", 2);
  const std::string name_reply =
      std::string("\x05\x00\x00\x03\x04host", 9) + std::string("\x04\x38", 2);
  struct Case {
    std::string name;
    std::string selection, auth, reply;
    std::string proxy_userinfo;
    std::string error;
  };
  const Case cases[] = {
      {"bound IPv4", "\x05" + std::string(1, '\0'), "", v4reply, "", ""},
      {"bound IPv6", "\x05" + std::string(1, '\0'), "", v6reply, "", ""},
      {"bound name", "\x05" + std::string(1, '\0'), "", name_reply, "", ""},
      {"credentials but no sub-negotiation", "\x05" + std::string(1, '\0'), "", v4reply, "u:p@",
       ""},
      {"version 4", "\x04" + std::string(1, '\0'), "", "", "", "unexpected protocol version 4"},
      {"method FF", "\x05\xff", "", "", "", "no acceptable authentication methods"},
      {"sub-negotiation refused", "\x05\x02", "\x01\x01", "", "u:p@",
       "username/password authentication failed"},
      {"reply code 5", "\x05" + std::string(1, '\0'), "",
       std::string("\x05\x05\x00\x01", 4) + std::string(6, '\0'), "",
       "connect request rejected: connection refused (reply code 5)"},
      {"reply ends early", "\x05" + std::string(1, '\0'), "",
       std::string("\x05\x00\x00\x01\x7f", 5), "", "read connect reply"},
  };
  for (const auto& c : cases) {
    std::string request;
    bool closed = false;
    {
      // For "reply ends early" the fake hangs up in the middle of its reply.
      Server fake(io, FakeSocks(c.selection, c.auth, c.reply, &request, &closed,
                                c.name == "reply ends early"));
      Outcome o =
          DialAndEcho(io, "app.internal:8080", "socks5://" + c.proxy_userinfo + fake.address());
      if (c.error.empty()) {
        EXPECT_FALSE(o.error) << c.name << ": " << o.error.message();
        EXPECT_EQ(o.echoed, "ping") << c.name;
        // Names go to the proxy as names, never resolved here.
        EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0c", 5) + "app.internal" +
                               std::string("\x1f\x90", 2))
            << c.name;
      } else {
        EXPECT_NE(o.error.message().find(c.error), std::string::npos)
            << c.name << ": " << o.error.message();
        EXPECT_EQ(o.error.message().find("connect: connection refused"), std::string::npos)
            << c.name;
        EXPECT_EQ(o.error.message().rfind("socks connect tcp 127.0.0.1:", 0), 0u)
            << o.error.message();
        if (c.name != "reply ends early") {
          io.restart();
          io.run_for(50ms);
          EXPECT_TRUE(closed) << c.name << ": the proxy connection stays open after a failure";
        }
      }
    }
  }
}

// A proxy that takes the connection and never answers: the exchange fails at its limit, as the
// CONNECT exchange does, instead of holding the dial (and the connection manager) forever.
TEST_F(Dialers, ASilentSocks5ProxyFailsTheDialAtTheLimit) {
  Server silent(io, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await ReadN(s, 1 << 20);  // until the client leaves
  });
  auto dialer = std::make_shared<util::socks5::Socks5Dialer>(
      silent.address(), std::nullopt, std::make_shared<util::DirectDialer>(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  Outcome o = DialAndEcho(io, "app.internal:8080", "", dialer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(o.error.message(), "socks connect tcp " + silent.address() +
                                   "->app.internal:8080: read method selection: i/o timeout");
}

TEST_F(Dialers, ScriptedConnectAnswers) {
  struct Case {
    std::string answer;
    std::string error;
    std::string first_read;
  };
  const Case cases[] = {
      {"HTTP/1.1 201 Created\r\n\r\n", "server returned bad status: 201 Created", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "server returned bad status: 204 No Content", ""},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "server returned bad status: 407 Proxy Authentication Required", ""},
      {"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nEARLY", "", "EARLY"},
  };
  for (const auto& c : cases) {
    std::string request;
    Server fake(io, [&](tcp::socket& s) -> asio::awaitable<void> {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(&ch, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        head.push_back(ch);
      }
      request = head;
      co_await WriteAll(s, c.answer);
      char buf[64];
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)n;
    });
    std::string first;
    util::Error error;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      const util::ProxyDialers dialers = ProgramDialers();
      util::DialResult r = co_await dialers.Dial(asio::make_strand(io), "app.internal:443",
                                                 "http://" + fake.address());
      error = r.error;
      if (!r.conn) co_return;
      char buf[16];
      util::IoResult got = co_await r.conn->Read(asio::buffer(buf));
      first.assign(buf, got.n);
      r.conn->Close();
    });
    EXPECT_EQ(error.failed() ? error.message() : "", c.error);
    EXPECT_EQ(first, c.first_read);
    EXPECT_EQ(request,
              "CONNECT app.internal:443 HTTP/1.1\r\nHost: app.internal:443\r\nUser-Agent: "
              "tandrel-bridge\r\n\r\n");
  }
}

TEST_F(Dialers, SilentConnectProxyTimesOut) {
  Server silent(io, [](tcp::socket& s) -> asio::awaitable<void> {
    char buf[512];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  });
  util::ProxyUrl url = util::ParseProxyUrl("http://" + silent.address()).url;
  auto dialer = std::make_shared<util::http_connect::httpProxyDialer>(
      url, std::make_shared<util::DirectDialer>(),
      util::http_connect::HttpProxyDialerSettings{1s, 100ms});
  Outcome o = DialAndEcho(io, "app.internal:443", "", dialer);
  EXPECT_TRUE(util::IsTimeout(o.error)) << o.error.message();
}

TEST_F(Dialers, BadProxyUrlsAndAddresses) {
  Server echo(io, Echo());
  struct Case {
    std::string address, proxy, error;
  };
  const Case cases[] = {
      {echo.address(), "https://127.0.0.1:1", "proxy: unknown scheme: https"},
      {echo.address(), "ftp://x", "proxy: unknown scheme: ftp"},
      {echo.address(), "::not a url", "parse \"::not a url\": invalid URL"},
      // The password of a URL that does not parse is not echoed.
      {echo.address(), "socks5://u:secret@host:bad port",
       "parse \"socks5://u:xxxxx@host:bad port\""},
      {echo.address(), "http://127.0.0.1", "missing port in address"},
      {echo.address(), "socks5://127.0.0.1", "127.0.0.1:1080"},
      {"no-port", "socks5://127.0.0.1:1", "connect: connection refused"},
      {echo.address(), "socks5://" + std::string(300, 'u') + ":p@127.0.0.1:1",
       "connect: connection refused"},
  };
  for (const auto& c : cases) {
    Outcome o = DialAndEcho(io, c.address, c.proxy);
    EXPECT_NE(o.error.message().find(c.error), std::string::npos)
        << c.proxy << ": " << o.error.message();
  }
  // Over-long fields fail before they are sent.
  Server fake(io, FakeSocks("\x05\x02", "\x01\x00",
                            std::string("\x05\x00\x00\x01", 4) + std::string(6, '\0')));
  Outcome long_user =
      DialAndEcho(io, echo.address(), "socks5://" + std::string(300, 'u') + ":p@" + fake.address());
  EXPECT_NE(long_user.error.message().find("invalid username/password"), std::string::npos)
      << long_user.error.message();
  Outcome long_host = DialAndEcho(io, std::string(300, 'h') + ":80", "socks5://" + fake.address());
  EXPECT_NE(long_host.error.message().find("FQDN too long"), std::string::npos)
      << long_host.error.message();
}

}  // namespace
}  // namespace bridge
