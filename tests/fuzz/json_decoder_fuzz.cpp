// Arbitrary bytes as a JSON AuthResp and Auth.
#include <cstddef>
#include <cstdint>

#include "messages/json_codec.hpp"

// Runs the input through both record types, encoding each record even after a failed decode, since
// a partly filled one must encode too; results are dropped, so only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  bridge::messages::Message resp = bridge::messages::AuthResp{};
  (void)bridge::messages::DecodeJson(payload, resp);
  (void)bridge::messages::EncodeJson(resp);
  bridge::messages::Message auth = bridge::messages::Auth{};
  (void)bridge::messages::DecodeJson(payload, auth);
  (void)bridge::messages::EncodeJson(auth);
  return 0;
}
