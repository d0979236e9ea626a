/*
 * Checks how a MAC address, the bridge name made from it and the local IPv4 addresses are chosen.
 * The choosers take plain records, so those tests use made-up interfaces and give the same result
 * on any machine. The last test asks the real host and can assert only general facts.
 */
#include "util/net/host_info.hpp"

#include <gtest/gtest.h>

namespace bridge::util {
namespace {

TEST(MacAddr, FirstUpInterfaceWithARealAddress) {
  // lo is up but has an all-zero address, and eth0 has a usable address but is down, so the choice
  // falls to eth1.
  std::vector<InterfaceRecord> interfaces = {
      {"lo", true, 772, {0, 0, 0, 0, 0, 0}},
      {"eth0", false, 1, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
      {"eth1", true, 1, {0x02, 0x42, 0xac, 0x11, 0x00, 0x03}},
  };
  EXPECT_EQ(ChooseMacAddr(interfaces), "02:42:ac:11:00:03");
  EXPECT_EQ(BridgeNameFromMac(ChooseMacAddr(interfaces)), "0242AC110003");
}

TEST(MacAddr, TunnelsAndEmptyAddressesAreSkipped) {
  // The same v4 bytes give no MAC under the tunnel types but "0a:0a:0a:0a" under type 1, so the
  // link type decides and not the length.
  std::vector<std::uint8_t> v4(4, 10), v6(16, 0xfe);
  struct Case {
    std::vector<InterfaceRecord> interfaces;
    const char* mac;
  };
  const Case cases[] = {
      {{{"lo", true, 772, {0, 0, 0, 0, 0, 0}}}, ""},
      {{{"ipip", true, 768, v4}, {"sit", true, 776, v4}, {"gre", true, 778, v4}}, ""},
      {{{"ip6tnl", true, 769, v6}, {"ip6gre", true, 823, v6}}, ""},
      {{{"none", true, 65534, {}}}, ""},
      // Same address lengths on other link types do count.
      {{{"odd", true, 1, v4}}, "0a:0a:0a:0a"},
      {{{"ib", true, 32, {1, 2, 3, 4, 5, 6, 7, 8}}}, "01:02:03:04:05:06:07:08"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseMacAddr(c.interfaces), c.mac);
  EXPECT_EQ(BridgeNameFromMac("01:02:03:04:05:06:07:0a"), "010203040506070A");
  EXPECT_EQ(BridgeNameFromMac(""), "");
}

TEST(LocalAddresses, Ipv4WithoutLoopbackInListingOrder) {
  std::vector<IpAddress> addresses = {
      {127, 0, 0, 1},
      {172, 17, 0, 2},
      {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {10, 0, 0, 5},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9},
  };
  EXPECT_EQ(ChooseIpv4Addresses(addresses),
            (std::vector<std::string>{"172.17.0.2", "10.0.0.5", "192.168.1.20"}));
  EXPECT_TRUE(ChooseIpv4Addresses({{127, 1, 2, 3}, std::vector<std::uint8_t>(16, 0)}).empty());
}

TEST(LocalAddresses, ThisMachineAnswers) {
  LocalAddressInfo info = GetLocalAddressInfo();
  EXPECT_FALSE(info.error);
  EXPECT_FALSE(info.hostname.empty());
  // rfind from position 0 is a prefix test: it returns 0 just when the text begins with "127.".
  for (const auto& a : info.addresses)
    EXPECT_NE(a.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace bridge::util
