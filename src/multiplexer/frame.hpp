// The 12-byte frame header of the multiplexing protocol (all fields big-endian).
#pragma once

#include <array>
#include <cstdint>

namespace bridge::multiplexer {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;

// ClassifyHeader compares the raw type byte with these values, so a byte outside them stays
// representable and is reported.
enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flags {
// Single bits, since one frame can carry several: a SYN may come with data and a FIN.
inline constexpr std::uint16_t kSyn = 0x0001;
inline constexpr std::uint16_t kAck = 0x0002;
inline constexpr std::uint16_t kFin = 0x0004;
inline constexpr std::uint16_t kRst = 0x0008;
}  // namespace flags

enum class GoAwayReason : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// `length` counts payload bytes only in a data frame. In a window update it is the growth of the
// window, in a ping the value to echo, in a goaway the GoAwayReason; no payload follows those.
struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes EncodeHeader(const Header& header);
Header DecodeHeader(const HeaderBytes& bytes);

inline Header MakeHeader(FrameType type, std::uint16_t flag_bits, std::uint32_t stream_id,
                         std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(type), flag_bits, stream_id, length};
}

}  // namespace bridge::multiplexer
