// TLS over TCP as the connection manager uses it: the handshake at the first write, SNI and the
// host-name check against the trust store named by SSL_CERT_FILE.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "support/async.hpp"
#include "support/process.hpp"
#include "util/net/socket_conn.hpp"
#include "util/net/tls_conn.hpp"

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kStandin = STANDIN_BINARY;

TEST(TlsConn, VerifiesTheServerForTheNameItWasGiven) {
  auto dir = std::filesystem::temp_directory_path() / ("tls-conn-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(testing::RunProcess(kStandin, {"gencert", "-dir", dir.string()}).status, 0);
  testing::BackgroundProcess app(
      kStandin, {"app", "-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()});
  std::string address = app.ReadLine()->substr(10);
  auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto context = MakeClientTlsContext();
  ::unsetenv("SSL_CERT_FILE");

  struct Case {
    std::string server_name;
    bool ok;
  };
  for (const Case& c :
       {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"other.example", false}}) {
    asio::io_context io;
    tcp::socket socket(asio::make_strand(io));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ConnPtr conn = MakeTlsClient(MakeTcpConn(std::move(socket)), context, c.server_name);
    std::string answer;
    boost::system::error_code error;
    testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
      std::string request = "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      IoResult w = co_await conn->Write(asio::buffer(request));
      error = w.ec;
      if (w.ec) co_return;
      char buf[1024];
      for (;;) {
        IoResult r = co_await conn->Read(asio::buffer(buf));
        answer.append(buf, r.n);
        if (r.ec) break;
      }
    });
    if (c.ok) {
      EXPECT_FALSE(error) << c.server_name << ": " << error.message();
      EXPECT_NE(answer.find("plain body"), std::string::npos) << c.server_name;
    } else {
      EXPECT_NE(error.message().find("certificate verify failed"), std::string::npos)
          << error.message();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge::util
