// Which endpoints reach the bridge's own listeners, as plain values; and the spellings the
// system's resolver turns into them.
#include "proxyserver/own_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"
#include "util/net/lookup.hpp"

namespace bridge::proxyserver {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

tcp::endpoint Endpoint(const std::string& host, unsigned short port) {
  return {asio::ip::make_address(host), port};
}

// Addresses of this machine's interfaces in the tables (documentation ranges; nothing dials).
const std::vector<address> kInterfaces = {
    asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1"),
    asio::ip::make_address("192.0.2.10"), asio::ip::make_address("2001:db8::5"),
    asio::ip::make_address("fe80::1%1")};

TEST(OwnListeners, WhichEndpointsReachWhichListener) {
  struct Case {
    std::string diagnostics;  // where the diagnostics server is bound (port 6062)
    std::string target;       // the address dialled
    unsigned short port;
    std::string reached;  // the listener's name, or empty
  };
  const std::string diag = "diagnostics server", proxy = "local proxy", none;
  const Case cases[] = {
      // The default: every interface, IPv4. The local proxy is on 127.0.0.1:40000.
      {"0.0.0.0", "127.0.0.1", 6062, diag},
      {"0.0.0.0", "127.0.0.2", 6062, diag},  // all of 127/8 is loopback
      {"0.0.0.0", "127.255.255.254", 6062, diag},
      {"0.0.0.0", "0.0.0.0", 6062, diag},
      {"0.0.0.0", "::ffff:127.0.0.1", 6062, diag},
      {"0.0.0.0", "::ffff:0.0.0.0", 6062, diag},
      {"0.0.0.0", "192.0.2.10", 6062, diag},  // an interface's address
      {"0.0.0.0", "::ffff:192.0.2.10", 6062, diag},
      {"0.0.0.0", "::1", 6062, none},  // an IPv4 listener takes no IPv6
      {"0.0.0.0", "::", 6062, none},
      {"0.0.0.0", "2001:db8::5", 6062, none},
      {"0.0.0.0", "192.0.2.99", 6062, none},  // another host
      {"0.0.0.0", "127.0.0.1", 6063, none},   // another port: applications on loopback
      {"0.0.0.0", "127.0.0.1", 8080, none},
      {"0.0.0.0", "127.0.0.1", 40000, proxy},
      {"0.0.0.0", "0.0.0.0", 40000, proxy},  // a connection to 0.0.0.0 goes to 127.0.0.1
      {"0.0.0.0", "::ffff:127.0.0.1", 40000, proxy},
      {"0.0.0.0", "::ffff:0.0.0.0", 40000, proxy},
      {"0.0.0.0", "127.0.0.2", 40000, none},  // bound to 127.0.0.1 alone
      {"0.0.0.0", "192.0.2.10", 40000, none},
      {"0.0.0.0", "::1", 40000, none},
      {"0.0.0.0", "::", 40000, none},
      // Every interface, IPv6 and (by the system's default) IPv4.
      {"::", "::1", 6062, diag},
      {"::", "::", 6062, diag},
      {"::", "2001:db8::5", 6062, diag},
      {"::", "fe80::1%1", 6062, diag},
      {"::", "fe80::1%2", 6062, diag},  // the scope does not matter
      {"::", "127.0.0.1", 6062, diag},
      {"::", "0.0.0.0", 6062, diag},
      {"::", "::ffff:127.0.0.1", 6062, diag},
      {"::", "192.0.2.10", 6062, diag},
      {"::", "2001:db8::99", 6062, none},
      {"::", "198.51.100.1", 6062, none},
      {"::", "::1", 6061, none},
      // One specific address: that address, and the unspecified forms that reach it.
      {"127.0.0.1", "127.0.0.1", 6062, diag},
      {"127.0.0.1", "0.0.0.0", 6062, diag},
      {"127.0.0.1", "::ffff:127.0.0.1", 6062, diag},
      {"127.0.0.1", "127.0.0.2", 6062, none},
      {"127.0.0.1", "::1", 6062, none},
      {"127.0.0.1", "::", 6062, none},
      {"127.0.0.1", "192.0.2.10", 6062, none},
      {"192.0.2.10", "192.0.2.10", 6062, diag},
      {"192.0.2.10", "::ffff:192.0.2.10", 6062, diag},
      {"192.0.2.10", "127.0.0.1", 6062, none},
      {"192.0.2.10", "0.0.0.0", 6062, none},  // that goes to 127.0.0.1
      {"::1", "::1", 6062, diag},
      {"::1", "::", 6062, diag},
      {"::1", "127.0.0.1", 6062, none},
      {"::1", "0.0.0.0", 6062, none},
      {"::ffff:127.0.0.1", "127.0.0.1", 6062, diag},  // bound in its mapped spelling
      {"2001:db8::5", "2001:db8::5", 6062, diag},
      {"2001:db8::5", "::1", 6062, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostics + " " + c.target + " " + std::to_string(c.port));
    OwnListeners own;
    own.Add(diag, Endpoint(c.diagnostics, 6062));
    own.Add(proxy, Endpoint("127.0.0.1", 40000));
    EXPECT_EQ(own.HasPort(c.port), c.port == 6062 || c.port == 40000);
    const OwnListener* hit = own.Reached(Endpoint(c.target, c.port), kInterfaces);
    EXPECT_EQ(hit ? hit->name : none, c.reached);
  }
}

TEST(OwnListeners, NothingIsOursWithoutListeners) {
  OwnListeners own;
  EXPECT_FALSE(own.HasPort(6062));
  EXPECT_EQ(own.Reached(Endpoint("127.0.0.1", 6062), kInterfaces), nullptr);
}

TEST(OwnListeners, ThisMachine) {
  for (const char* a :
       {"127.0.0.1", "127.1.2.3", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "::ffff:0.0.0.0",
        "192.0.2.10", "::ffff:192.0.2.10", "2001:db8::5", "fe80::1"}) {
    EXPECT_TRUE(IsThisMachine(asio::ip::make_address(a), kInterfaces)) << a;
  }
  for (const char* a : {"192.0.2.11", "::ffff:192.0.2.11", "2001:db8::6", "fe80::2", "10.0.0.1"})
    EXPECT_FALSE(IsThisMachine(asio::ip::make_address(a), kInterfaces)) << a;
  // An interface listed in its mapped spelling is the same address.
  EXPECT_TRUE(IsThisMachine(asio::ip::make_address("192.0.2.20"),
                            {asio::ip::make_address("::ffff:192.0.2.20")}));
}

TEST(OwnListeners, TheRefusalNamesTheListener) {
  util::Error e = RefusalOf({"diagnostics server", Endpoint("0.0.0.0", 6062)});
  EXPECT_EQ(e.message(), "refused: that is the bridge's own diagnostics server");
  EXPECT_TRUE(IsDialRefusal(e));
  EXPECT_EQ(e.code(), DialRefusal::own_listener);
  EXPECT_FALSE(IsDialRefusal(util::Error(asio::error::connection_refused)));
}

// Through an application proxy on this machine, which looks names up itself: a name on one of
// our ports is refused whatever it resolves to here, an address only when it is ours.
TEST(OwnListeners, ThroughALocalProxyNamesOnOurPortsAreRefused) {
  OwnListeners own;
  own.Add("diagnostics server", Endpoint("0.0.0.0", 6062));
  own.Add("local proxy", Endpoint("127.0.0.1", 41000));
  const std::vector<asio::ip::address> interfaces = {asio::ip::make_address("192.0.2.10")};
  struct Case {
    const char* host;
    unsigned short port;
    const char* refusal;  // empty: passes
  };
  const Case cases[] = {
      {"127.0.0.1", 6062, "refused: that is the bridge's own diagnostics server"},
      {"192.0.2.10", 6062, "refused: that is the bridge's own diagnostics server"},
      {"::ffff:127.0.0.1", 41000, "refused: that is the bridge's own local proxy"},
      {"192.0.2.99", 6062, ""},   // another host's port 6062
      {"192.0.2.10", 41000, ""},  // the proxy listens on loopback only
      {"rebind.example", 6062,
       "refused: a name on the port of the bridge's own diagnostics server"},
      {"localhost", 41000, "refused: a name on the port of the bridge's own local proxy"},
      {"127.1", 6062, "refused: a name on the port of the bridge's own diagnostics server"},
      {"app.example", 8080, ""},
      {"127.0.0.1", 8080, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    const util::Error e = own.RefusalThroughLocalProxy(c.host, c.port, interfaces);
    EXPECT_EQ(e ? e.message() : std::string(), c.refusal);
  }
}

// The spellings that name loopback only once the system's resolver has read them (the dial
// checks what the lookup gives): each reaches a listener on every interface.
TEST(OwnListeners, SpellingsTheResolverTurnsIntoOurs) {
  asio::io_context io;
  testing::RunCoroutine(io, [&]() -> asio::awaitable<void> {
    OwnListeners own;
    own.Add("diagnostics server", Endpoint("::", 6062));
    for (const char* host : {"127.1", "127.0.1", "2130706433", "0x7f000001", "0177.0.0.1",
                             "localhost", "0", "0.0.0.0", "::1", "::ffff:127.0.0.1", "::"}) {
      util::LookupResult found =
          co_await util::LookupHost(co_await asio::this_coro::executor, host, "6062");
      EXPECT_FALSE(found.ec) << host << ": " << found.ec.message();
      EXPECT_FALSE(found.endpoints.empty()) << host;
      for (const tcp::endpoint& e : found.endpoints)
        EXPECT_NE(own.Reached(e, {}), nullptr) << host << " as " << e.address().to_string();
    }
  });
}

}  // namespace
}  // namespace bridge::proxyserver
