/*
 * Converts a frame header between its struct and the twelve bytes on the wire, by shifts, so the
 * host's byte order doesn't matter. Decoding checks nothing: an unknown version or type comes
 * through as it is, for ClassifyHeader to judge.
 */
#include "multiplexer/frame.hpp"

namespace bridge::multiplexer {

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = h.type;
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  // Highest byte first: stream_id 0x01020304 fills b[4] to b[7] with 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

Header DecodeHeader(const HeaderBytes& b) {
  Header h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  h.stream_id = static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16 |
                static_cast<std::uint32_t>(b[6]) << 8 | b[7];
  h.length = static_cast<std::uint32_t>(b[8]) << 24 | static_cast<std::uint32_t>(b[9]) << 16 |
             static_cast<std::uint32_t>(b[10]) << 8 | b[11];
  return h;
}

}  // namespace bridge::multiplexer
