// The routing decisions as a value, without sockets.
#include "proxyserver/routing.hpp"

#include <gtest/gtest.h>

#include "proxyserver/proxy.hpp"
#include "support/async.hpp"

namespace bridge::proxyserver {
namespace {

// Settings as the client makes them, and a logger that keeps the decisions' records.
struct Routed {
  testing::LogCapture logs;
  log::Logger log = logs.logger(log::Level::Debug);
  Routing routing;
  Routed(std::string app_proxy, std::vector<std::string> bypass,
         std::map<std::string, std::string> overrides) {
    routing.SetHostOverrides(std::move(overrides));
    if (!app_proxy.empty()) {
      routing.SetApplicationHttpProxy(std::move(app_proxy));
      EXPECT_FALSE(routing.SetBypass(bypass));
    }
  }
  bool shouldProxy(const std::string& address) { return routing.shouldProxy(address, log); }
  Routing::ProxyChoice SelectProxy(const std::string& scheme, const std::string& host,
                                   const std::string& port) {
    return routing.SelectProxy(scheme, host, port, log);
  }
};

TEST(Routing, DecisionTable) {
  struct Case {
    std::string app_proxy;
    std::string address;
    bool proxied;
  };
  std::vector<std::string> bypass = {".*:443", "^internal\\.corp:"};
  std::map<std::string, std::string> overrides = {{"over.test", "10.0.0.7"},
                                                  {"internal.corp", "10.0.0.8"}};
  const Case cases[] = {
      {"", "example.com:80", false},
      {"proxy:3128", "example.com:80", true},
      {"proxy:3128", "example.com:443", false},
      {"proxy:3128", "example.com:4430", false},  // unanchored: ":443" also matches 4430
      {"proxy:3128", "over.test:80", false},      // overridden hosts never use the proxy
      {"proxy:3128", "internal.corp:80", false},  // bypassed and overridden: direct, with a warning
      {"proxy:3128", "xinternal.corp:80", true},
  };
  for (const auto& c : cases) {
    Routed r(c.app_proxy, bypass, overrides);
    EXPECT_EQ(r.shouldProxy(c.address), c.proxied) << c.app_proxy << " " << c.address;
    if (c.app_proxy.empty()) {
      EXPECT_TRUE(r.logs.messages().empty());
    }
  }
  Routed r("proxy:3128", bypass, overrides);
  r.shouldProxy("internal.corp:80");
  EXPECT_EQ(r.logs.messages(),
            (std::vector<std::string>{
                "Checking if addr internal.corp:80 host internal.corp is in host overrides "
                "map[internal.corp:10.0.0.8 over.test:10.0.0.7]",
                "Trying to match addr internal.corp:80 against regex .*:443",
                "Trying to match addr internal.corp:80 against regex ^internal\\.corp:",
                "Host internal.corp:80 matches bypass regex ^internal\\.corp: and is also in the "
                "override list "
                "(IP 10.0.0.8); this request will bypass the proxy server, and will use the "
                "host-override setting"}));
  r.logs.Clear();
  r.shouldProxy("a.com:443");  // the first match ends the search
  EXPECT_EQ(r.logs.messages().size(), 2u);
}

TEST(Routing, ProxySelectionAddsDefaultPorts) {
  Routed r("proxy:3128", {"^plain\\.test:80$", "^secure\\.test:443$"}, {});
  EXPECT_FALSE(r.SelectProxy("http", "plain.test", "").proxy);
  EXPECT_FALSE(r.SelectProxy("https", "secure.test", "").proxy);
  auto chosen = r.SelectProxy("http", "other.test", "8080");
  ASSERT_TRUE(chosen.proxy);
  EXPECT_EQ(chosen.proxy->host_and_port, "proxy:3128");
  EXPECT_TRUE(r.logs.Has("Using application proxy for host other.test:8080"));
  EXPECT_TRUE(r.logs.Has("Bypassing proxy for plain.test:80"));
  Routed bad("bad proxy:1", {}, {});
  EXPECT_TRUE(bad.SelectProxy("http", "x", "1").error);
}

TEST(Routing, BadBypassExpressionIsNamed) {
  Routing routing;
  util::Error e = routing.SetBypass({"fine", "a(b"});
  EXPECT_EQ(e.message(), "invalid bypass expression \"a(b\": missing ): a(b");
  EXPECT_EQ(ValidateBypass({"ok.*"}).failed(), false);
}

}  // namespace
}  // namespace bridge::proxyserver
