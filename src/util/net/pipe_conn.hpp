// An in-process connection: two Conns joined by a bounded buffer each way, so that a relay and
// the local proxy of the same process pass bytes without a trip through the kernel. Both ends
// run on one executor (a strand); Close, CloseWrite and the deadline setters may be called from
// anywhere.
//
// The ends behave as the two ends of a loopback TCP connection: a write waits while the buffer
// towards the peer is full; the peer reads the bytes written before a close or CloseWrite, then
// end of stream; a write towards a closed end fails with "broken pipe"; a closed end's own
// operations fail with ConnErrc::closed. A buffer is held only while bytes are in it.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "util/net/conn.hpp"

namespace bridge::util {

struct PipeEnds {
  ConnPtr first;
  ConnPtr second;
};

// `capacity` bytes at most wait in each direction. The addresses are what each end reports as
// its own (first's LocalAddr is `first_address`, its RemoteAddr `second_address`).
PipeEnds MakePipe(boost::asio::any_io_executor executor, std::size_t capacity,
                  std::string first_address, std::string second_address);

}  // namespace bridge::util
