// The commands of the stand-in's sink app (standin sink): a kind ('U' sink n bytes and answer,
// 'D' send n bytes, 'E' echo) and n as eight big-endian bytes.
#pragma once

#include <cstdint>
#include <string>

namespace bridge::testing {

inline std::string SinkCommand(char kind, std::uint64_t n) {
  std::string cmd(9, '\0');
  cmd[0] = kind;
  for (int i = 8; i >= 1; --i, n >>= 8)
    cmd[i] = static_cast<char>(n & 0xff);
  return cmd;
}

}  // namespace bridge::testing
