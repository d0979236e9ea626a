// Arbitrary bytes as a typed control payload: an error or a record, never a crash.
#include <cstddef>
#include <cstdint>

#include "messages/typed_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  bridge::messages::Unpacked result = bridge::messages::unpackMessage(payload);
  if (result.record) {
    // What decodes must encode again.
    (void)bridge::messages::packMessage(*result.record);
  }
  return 0;
}
