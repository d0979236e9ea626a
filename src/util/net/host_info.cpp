/*
 * Reads the machine's interfaces and host name from the system and derives a bridge name and a
 * list of IPv4 addresses from them. System calls fill plain records or byte vectors, and separate
 * functions choose from those, so the choices can be run on made-up lists. The bridge name comes
 * from the first usable hardware address and so depends on the order in which the system lists
 * interfaces. No state is kept: each call asks the system again.
 */
#include "util/net/host_info.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace bridge::util {
namespace {

// Tunnel link types whose "hardware address" is really an IP address.
constexpr std::uint16_t kIpIp = 768, kIpv6InIpv4 = 776, kGre = 778, kIp6Ip6 = 769, kIp6Gre = 823;

bool HasHardwareAddress(const InterfaceRecord& record) {
  const auto& addr = record.hardware_address;
  if (addr.empty()) return false;
  // An all-zero address, as the loopback interface reports, identifies nothing.
  if (std::all_of(addr.begin(), addr.end(), [](std::uint8_t b) { return b == 0; })) return false;
  std::uint16_t t = record.link_type;
  // Both length and link type must match: four bytes on a GRE link are an IPv4 address, while six
  // bytes on the same link type still count as a hardware address.
  if (addr.size() == 4 && (t == kIpIp || t == kIpv6InIpv4 || t == kGre)) return false;
  if (addr.size() == 16 && (t == kIp6Ip6 || t == kIp6Gre)) return false;
  return true;
}

// Frees the list on every return path. The entries point into it, so whatever is to outlive this
// object must be copied out first.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) freeifaddrs(list);
  }
};

// Every interface's IP addresses, in the system's order.
std::error_code ListAddresses(std::vector<IpAddress>& all) {
  // Addresses are appended to `all`; when getifaddrs fails, nothing is added.
  IfAddrs addrs;
  if (getifaddrs(&addrs.list) != 0) return {errno, std::generic_category()};
  for (ifaddrs* it = addrs.list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      // The bytes are in network order, so the first one is the first number of the dotted form.
      all.emplace_back(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      all.emplace_back(bytes, bytes + 16);
    }
  }
  return {};
}

}  // namespace

std::string ChooseMacAddr(const std::vector<InterfaceRecord>& interfaces) {
  for (const InterfaceRecord& record : interfaces) {
    if (!record.up || !HasHardwareAddress(record)) continue;
    std::string text;
    for (std::size_t i = 0; i < record.hardware_address.size(); ++i) {
      if (i > 0) text.push_back(':');
      // Two digits for each byte, so that 0x0a gives "0a" and the text has a fixed length for a
      // given address size.
      text += fmt::format("{:02x}", record.hardware_address[i]);
    }
    return text;
  }
  return {};
}

// For example "0a:1b:2c" gives "0A1B2C"; an empty text stays empty.
std::string BridgeNameFromMac(const std::string& mac) {
  std::string name;
  for (char c : mac) {
    if (c != ':') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::vector<InterfaceRecord> ListInterfaces() {
  IfAddrs addrs;
  if (getifaddrs(&addrs.list) != 0) return {};
  std::vector<InterfaceRecord> records;
  for (ifaddrs* it = addrs.list; it != nullptr; it = it->ifa_next) {
    // Link-layer entries carry the hardware address; the IP entries of the same interface are
    // skipped, so they add no further records.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    // glibc reserves room for link-layer addresses longer than sockaddr_ll's 8 bytes.
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    InterfaceRecord record;
    record.name = it->ifa_name;
    record.up = (it->ifa_flags & IFF_UP) != 0;
    record.link_type = ll->sll_hatype;
    // The cap bounds the copy whatever length the entry reports.
    std::size_t length = std::min<std::size_t>(ll->sll_halen, 24);
    record.hardware_address.assign(ll->sll_addr, ll->sll_addr + length);
    records.push_back(std::move(record));
  }
  return records;
}

std::string getMacAddr() {
  return ChooseMacAddr(ListInterfaces());
}

// Empty when the listing fails or no interface qualifies, so a caller has to be ready for a
// missing name.
std::string AutoBridgeName() {
  return BridgeNameFromMac(getMacAddr());
}

std::vector<std::string> ChooseIpv4Addresses(const std::vector<IpAddress>& addresses) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> kept;
  for (const IpAddress& address : addresses) {
    const std::uint8_t* v4 = nullptr;
    if (address.size() == 4) {
      v4 = address.data();
    } else if (address.size() == 16 &&
               std::equal(kMappedPrefix, kMappedPrefix + 12, address.begin())) {
      v4 = address.data() + 12;
    }
    if (v4 == nullptr || v4[0] == 127) continue;
    kept.push_back(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
  }
  return kept;
}

std::vector<IpAddress> InterfaceAddresses() {
  // ListAddresses adds nothing on failure, so dropping its error yields the empty list.
  std::vector<IpAddress> all;
  (void)ListAddresses(all);
  return all;
}

LocalAddressInfo GetLocalAddressInfo() {
  LocalAddressInfo info;
  char host[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts short. The buffer starts zeroed and its last
  // byte is held back, so the text ends in any case.
  if (gethostname(host, sizeof host - 1) != 0) {
    info.error = {errno, std::generic_category()};
    return info;
  }
  std::vector<IpAddress> all;
  if (std::error_code ec = ListAddresses(all)) {
    info.error = ec;
    return info;
  }
  // Filled in only after both queries succeeded: with an error set, addresses and hostname are
  // both empty.
  info.addresses = ChooseIpv4Addresses(all);
  info.hostname = host;
  return info;
}

}  // namespace bridge::util
