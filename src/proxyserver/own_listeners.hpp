// The bridge's own TCP listeners (the diagnostics server, the local proxy) and whether a
// connection from this machine to an endpoint reaches one of them. Those listeners trust
// loopback peers, and the local proxy dials from this machine, so a relayed stream that names
// them is refused. Plain values: the caller supplies this machine's interface addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/error/error.hpp"

namespace bridge::proxyserver {

struct OwnListener {
  std::string name;  // "diagnostics server", "local proxy"
  // As bound: a listener on a wildcard address answers on every address of this machine.
  boost::asio::ip::tcp::endpoint bound;
};

class OwnListeners {
 public:
  void Add(std::string name, const boost::asio::ip::tcp::endpoint& bound);
  // Whether some listener has `port`: only then can an endpoint reach one.
  bool HasPort(unsigned short port) const;
  // The listener that a connection from this machine to `target` reaches, or null;
  // `interfaces` are this machine's addresses.
  const OwnListener* Reached(const boost::asio::ip::tcp::endpoint& target,
                             const std::vector<boost::asio::ip::address>& interfaces) const;
  // Why a request for `host` on `port`, handed to an application proxy on this machine, is
  // refused; none when it is not. That proxy looks a name up again, and a name server under the
  // requester's control may then answer with one of our addresses (DNS rebinding): so a name on
  // one of our ports is refused, and an address when it reaches one of our listeners.
  util::Error RefusalThroughLocalProxy(
      std::string_view host, unsigned short port,
      const std::vector<boost::asio::ip::address>& interfaces) const;

 private:
  std::vector<OwnListener> listeners_;
};

// Whether `address` is this machine: loopback, unspecified (which the kernel sends to
// loopback) or one of `interfaces`, in any of its IPv4 and IPv4-mapped IPv6 spellings.
bool IsThisMachine(const boost::asio::ip::address& address,
                   const std::vector<boost::asio::ip::address>& interfaces);

// Why a dial is refused before it is made; messages say why in a few words.
enum class DialRefusal { own_listener = 1 };
const boost::system::error_category& dial_refusal_category();
boost::system::error_code make_error_code(DialRefusal e);
inline bool IsDialRefusal(const util::Error& e) {
  return e.code().category() == dial_refusal_category();
}

// "refused: that is the bridge's own NAME".
util::Error RefusalOf(const OwnListener& listener);

}  // namespace bridge::proxyserver

template <>
struct boost::system::is_error_code_enum<bridge::proxyserver::DialRefusal> : std::true_type {};
