// Queries of the host: the default bridge name (from a hardware address) and the machine's
// IPv4 addresses for the start-up banner. The choices are pure functions over interface lists.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace bridge::util {

struct InterfaceRecord {
  std::string name;
  bool up = false;
  std::uint16_t link_type = 0;  // Linux ARPHRD_* value
  std::vector<std::uint8_t> hardware_address;
};

// "aa:bb:..." of the first interface that is up and has a real hardware address; empty if none.
std::string ChooseMacAddr(const std::vector<InterfaceRecord>& interfaces);
// The hardware-address text with the colons removed, upper-cased.
std::string BridgeNameFromMac(const std::string& mac);

// Interfaces as the operating system lists them; empty when the listing fails.
std::vector<InterfaceRecord> ListInterfaces();
std::string getMacAddr();
std::string AutoBridgeName();

// One address of the machine: 4 bytes for IPv4, 16 for IPv6.
using IpAddress = std::vector<std::uint8_t>;
// The IP addresses of every interface, loopback included; empty when the listing fails.
std::vector<IpAddress> InterfaceAddresses();
// Dotted-decimal IPv4 addresses (IPv4-mapped IPv6 counts as IPv4), loopback left out, in order.
std::vector<std::string> ChooseIpv4Addresses(const std::vector<IpAddress>& addresses);

struct LocalAddressInfo {
  std::vector<std::string> addresses;
  std::string hostname;
  std::error_code error;
};
LocalAddressInfo GetLocalAddressInfo();

}  // namespace bridge::util
