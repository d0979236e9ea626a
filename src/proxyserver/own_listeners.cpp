/*
 * Judges whether a dial would lead back into the bridge itself, and builds the error that refuses
 * it. Addresses are reduced to one spelling before they are compared, so the answer does not
 * depend on how the peer wrote them. An IP literal is matched against the bound endpoints, while a
 * name is judged by its port alone. Add must come before the queries that should see the listener.
 */
#include "proxyserver/own_listeners.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bridge::proxyserver {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

namespace {

// One spelling per address: IPv4-mapped IPv6 as the IPv4 address it reaches, and IPv6 without
// its scope (a link-local address is this machine's on any interface).
address Canonical(const address& a) {
  if (!a.is_v6()) return a;
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // Rebuilding from the bytes leaves the scope at zero; otherwise fe80::1%2 and fe80::1%3 would
  // compare unequal.
  return asio::ip::address_v6(v6.to_bytes());
}

class RefusalCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge.proxyserver.refusal"; }
  std::string message(int ev) const override {
    switch (static_cast<DialRefusal>(ev)) {
      case DialRefusal::own_listener:
        return "refused: that is the bridge's own listener";
    }
    return "refused";
  }
};

}  // namespace

const boost::system::error_category& dial_refusal_category() {
  // One shared object, because error categories compare by address and IsDialRefusal relies on
  // that.
  static const RefusalCategory c;
  return c;
}

boost::system::error_code make_error_code(DialRefusal e) {
  return {static_cast<int>(e), dial_refusal_category()};
}

util::Error RefusalOf(const OwnListener& listener) {
  return util::Error(DialRefusal::own_listener,
                     fmt::format("refused: that is the bridge's own {}", listener.name));
}

bool IsThisMachine(const address& a, const std::vector<address>& interfaces) {
  const address c = Canonical(a);
  if (c.is_loopback() || c.is_unspecified()) return true;
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&c](const address& i) { return Canonical(i) == c; });
}

void OwnListeners::Add(std::string name, const tcp::endpoint& bound) {
  listeners_.push_back({std::move(name), bound});
}

bool OwnListeners::HasPort(unsigned short port) const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [port](const OwnListener& l) { return l.bound.port() == port; });
}

// The result points into listeners_, so a later Add may invalidate it.
const OwnListener* OwnListeners::Reached(const tcp::endpoint& target,
                                         const std::vector<address>& interfaces) const {
  const address t = Canonical(target.address());
  for (const OwnListener& listener : listeners_) {
    if (listener.bound.port() != target.port()) continue;
    const address b = Canonical(listener.bound.address());
    if (b.is_unspecified()) {
      // A wildcard listener answers on every address of this machine in its family; one on
      // [::] takes IPv4 too (the system's default, and the safe assumption).
      if ((b.is_v6() || t.is_v4()) && IsThisMachine(t, interfaces)) return &listener;
    } else if (t == b) {
      return &listener;
    } else if (t.is_unspecified() && b.is_loopback() && t.is_v4() == b.is_v4()) {
      // A connection to 0.0.0.0 or [::] goes to loopback.
      return &listener;
    }
  }
  return nullptr;
}

util::Error OwnListeners::RefusalThroughLocalProxy(std::string_view host, unsigned short port,
                                                   const std::vector<address>& interfaces) const {
  boost::system::error_code ec;
  // A host that does not parse as an address, "localhost" or an empty one included, sets ec and is
  // treated as a name.
  const address literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    const OwnListener* hit = Reached(tcp::endpoint(literal, port), interfaces);
    return hit ? RefusalOf(*hit) : util::Error();
  }
  // The bound address plays no part here; the first listener on the port gives the refusal its
  // name.
  for (const OwnListener& listener : listeners_) {
    if (listener.bound.port() == port) {
      return util::Error(
          DialRefusal::own_listener,
          fmt::format("refused: a name on the port of the bridge's own {}", listener.name));
    }
  }
  return {};
}

}  // namespace bridge::proxyserver
