// Arbitrary peer bytes interleaved with arbitrary local actions, straight into the
// multiplexer's protocol core: whatever comes, a stream never holds more than its window and a
// released stream is gone from the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../support/mux_core_driver.hpp"

namespace {

using bridge::multiplexer::StreamState;
using bridge::multiplexer::testing::CoreDriver;

constexpr std::uint32_t kWindow = 64;

void Check(const CoreDriver& driver) {
  for (const auto& [id, e] : driver.streams()) {
    const StreamState s = e.core.state();
    if (s == StreamState::Closed || s == StreamState::Reset) std::abort();
    if (e.buffered + e.incoming + e.core.recv_window() > kWindow) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CoreDriver driver(kWindow, 4);
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = next();
    const std::uint32_t id = next() % 8;
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        // The next few bytes come from the peer.
        const std::size_t n = std::min<std::size_t>(id * 7 + 1, size - i);
        driver.Feed(std::string_view(reinterpret_cast<const char*>(data + i), n));
        i += n;
        break;
      }
      case 3:
        driver.Accept(id);
        break;
      case 4:
        driver.Consume(id, next());
        break;
      case 5:
        driver.Send(id, next());
        break;
      case 6:
        if (next() & 1) {
          driver.Close(id);
        } else {
          driver.CloseTimedOut(id);
        }
        break;
      case 7:
        driver.refusing = true;
        break;
    }
    Check(driver);
  }
  return 0;
}
