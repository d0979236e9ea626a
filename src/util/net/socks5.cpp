/*
 * Builds and checks the messages of a SOCKS5 client and runs them over a connection to the proxy.
 * The message functions do no I/O: they return bytes or an error, and Dial does the writing and
 * reading between them. Dial goes from greeting to method selection, to authentication if the
 * proxy picks it, then to the connect request and its reply. A failure after the proxy is reached
 * closes the connection; on success the same connection is handed to the caller as the tunnel.
 */
#include "util/net/socks5.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "util/net/hostport.hpp"

namespace bridge::util::socks5 {

namespace asio = boost::asio;

namespace {

std::string ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return fmt::format("unknown code {}", code);
}

}  // namespace

std::string Greeting(bool with_credentials) {
  // The lengths are given because the literals hold zero bytes: built from the pointer alone, this
  // string would stop after two bytes.
  if (with_credentials) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

Error CheckMethodSelection(std::uint8_t version, std::uint8_t method, bool with_credentials) {
  if (version != kVersion) {
    return Error::Text(fmt::format("unexpected protocol version {}", version));
  }
  if (method == kNoAcceptable) return Error::Text("no acceptable authentication methods");
  // An offer with credentials also includes no authentication, so the proxy may pick either; Dial
  // then sends the credentials only if user/password was picked.
  if (with_credentials && method != kNoAuth && method != kUserPassword) {
    return Error::Text(fmt::format("unsupported authentication method {}", method));
  }
  return {};
}

Bytes AuthRequest(const Credentials& c) {
  // Each length travels in a single byte, hence the limit of 255. An empty password is allowed, an
  // empty user name is not.
  if (c.user.empty() || c.user.size() > 255 || c.password.size() > 255) {
    return {{}, Error::Text("invalid username/password")};
  }
  std::string out;
  out.push_back('\x01');
  out.push_back(static_cast<char>(c.user.size()));
  out += c.user;
  out.push_back(static_cast<char>(c.password.size()));
  out += c.password;
  return {std::move(out), {}};
}

Error CheckAuthReply(std::uint8_t version, std::uint8_t status) {
  if (version != 1 || status != 0) return Error::Text("username/password authentication failed");
  return {};
}

// The request is a fixed head, an address type with its address, and the port. "example.com:443"
// gives 05 01 00, 03, 0B, the 11 bytes of the name, then 01 BB: 18 bytes in all.
Bytes ConnectRequest(std::string_view address) {
  HostPort hp = SplitHostPort(address);
  if (hp.error) return {{}, hp.error};
  int port = ParsePort(hp.port);
  if (port < 0) return {{}, Error::Text("port number out of range " + hp.port)};
  std::string out("\x05\x01\x00", 3);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec && (ip.is_v4() || ip.to_v6().is_v4_mapped())) {
    auto v4 = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    out.push_back('\x01');
    for (auto b : v4.to_bytes())
      out.push_back(static_cast<char>(b));
  } else if (!ec) {
    out.push_back('\x04');
    for (auto b : ip.to_v6().to_bytes())
      out.push_back(static_cast<char>(b));
  } else {
    // A host that does not parse as an address is sent as a name, whose length must fit in one
    // byte.
    if (hp.host.size() > 255) return {{}, Error::Text("FQDN too long")};
    out.push_back('\x03');
    out.push_back(static_cast<char>(hp.host.size()));
    out += hp.host;
  }
  // The port goes high byte first: 443 is 0x01BB, so 01 and then BB.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return {std::move(out), {}};
}

// Works on whatever prefix of the reply has arrived and starts afresh on each call. While the
// reply is incomplete and without error, `needed` is larger than the data given, so a caller that
// reads up to it always makes progress.
ReplyStatus ParseReply(std::string_view data) {
  ReplyStatus status;
  if (data.size() < 4) return status;
  auto version = static_cast<std::uint8_t>(data[0]);
  auto code = static_cast<std::uint8_t>(data[1]);
  if (version != kVersion) {
    status.error = Error::Text(fmt::format("unexpected protocol version {}", version));
    return status;
  }
  // Checked before the address, so a refusal is reported from the first four bytes, without
  // waiting for the rest.
  if (code != 0) {
    status.error = Error::Text(
        fmt::format("connect request rejected: {} (reply code {})", ReplyText(code), code));
    return status;
  }
  if (data[2] != 0) {
    status.error = Error::Text("non-zero reserved field");
    return status;
  }
  switch (static_cast<std::uint8_t>(data[3])) {
    case 1:
      // Head, address and port: 10 bytes for IPv4, and 22 for IPv6 below.
      status.needed = 4 + 4 + 2;
      break;
    case 4:
      status.needed = 4 + 16 + 2;
      break;
    case 3:
      // The length of a name is in the fifth byte, so that byte is asked for before the total can
      // be known.
      if (data.size() < 5) {
        status.needed = 5;
        return status;
      }
      // The cast keeps lengths above 127 from turning negative where char is signed. A name of 11
      // bytes makes the reply 5 + 11 + 2 = 18 bytes.
      status.needed = 5 + static_cast<std::uint8_t>(data[4]) + 2;
      break;
    default:
      status.error =
          Error::Text(fmt::format("unknown address type {}", static_cast<std::uint8_t>(data[3])));
      return status;
  }
  status.complete = data.size() >= status.needed;
  return status;
}

asio::awaitable<DialResult> Socks5Dialer::Dial(asio::any_io_executor executor, std::string network,
                                               std::string address) {
  // Failures name the step, the proxy and the destination.
  auto fail = [&](const Error& e) {
    // Keeps the original error code, so callers can still tell a time-out from a refusal; only the
    // text is extended.
    return Error(e.code(), fmt::format("socks connect {} {}->{}: {}", network, proxy_address_,
                                       address, e.message()));
  };
  // This dial comes before the deadline is set, so `timeout_` bounds the exchange but not the time
  // to reach the proxy.
  DialResult proxy = co_await forward_->Dial(executor, network, proxy_address_);
  if (proxy.error) co_return DialResult{nullptr, fail(proxy.error)};
  ConnPtr conn = proxy.conn;
  auto abort = [&](const Error& e) {
    conn->Close();
    return DialResult{nullptr, fail(e)};
  };
  auto io = [&](const char* step, const boost::system::error_code& ec) {
    return Error(ec, fmt::format("{}: {}", step, ec.message()));
  };

  (void)conn->SetDeadline(std::chrono::steady_clock::now() + timeout_);
  const bool with_credentials = credentials_.has_value();
  std::string greeting = Greeting(with_credentials);
  IoResult r = co_await conn->Write(asio::buffer(greeting));
  if (r.ec) co_return abort(io("write greeting", r.ec));
  std::uint8_t selection[2];
  r = co_await ReadFull(*conn, asio::buffer(selection));
  if (r.ec) co_return abort(io("read method selection", r.ec));
  if (Error e = CheckMethodSelection(selection[0], selection[1], with_credentials)) {
    co_return abort(e);
  }
  // Skipped when the proxy chose no authentication, even though credentials were offered.
  if (with_credentials && selection[1] == kUserPassword) {
    Bytes request = AuthRequest(*credentials_);
    if (request.error) co_return abort(request.error);
    r = co_await conn->Write(asio::buffer(request.bytes));
    if (r.ec) co_return abort(io("write authentication", r.ec));
    std::uint8_t reply[2];
    r = co_await ReadFull(*conn, asio::buffer(reply));
    if (r.ec) co_return abort(io("read authentication reply", r.ec));
    if (Error e = CheckAuthReply(reply[0], reply[1])) co_return abort(e);
  }
  Bytes request = ConnectRequest(address);
  if (request.error) co_return abort(request.error);
  r = co_await conn->Write(asio::buffer(request.bytes));
  if (r.ec) co_return abort(io("write connect request", r.ec));
  std::string reply;
  // Reads exactly the bytes the parser asks for. An IPv4 reply takes 4 and then 6; a name of 11
  // bytes takes 4, 1 and 13. Reading more could swallow the first bytes of the tunnel, which
  // belong to the caller.
  for (;;) {
    ReplyStatus status = ParseReply(reply);
    if (status.error) co_return abort(status.error);
    if (status.complete) break;
    std::size_t have = reply.size();
    reply.resize(status.needed);
    r = co_await ReadFull(*conn, asio::buffer(reply.data() + have, status.needed - have));
    if (r.ec) co_return abort(io("read connect reply", r.ec));
  }
  (void)conn->SetDeadline(kNoDeadline);
  // The bound address in the reply is read but not used. The deadline has been lifted by now, so
  // the exchange's time limit does not cut off the tunnel later.
  co_return DialResult{conn, {}};
}

}  // namespace bridge::util::socks5
