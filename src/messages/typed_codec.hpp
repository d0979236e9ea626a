// The typed form of Ping and Pong: a MessageType byte, then the record in the self-describing
// binary encoding (type definitions first, then the value), as the service's Go peers expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messages/json_codec.hpp"
#include "messages/records.hpp"
#include "util/error/error.hpp"

namespace bridge::messages {

// Ping or Pong in the typed form; anything else fails with "type of %v not valid".
EncodedPayload packMessage(const Message& record);

struct Unpacked {
  std::optional<Message> record;  // Ping or Pong
  util::Error error;
};
// Learns every type id from the payload; matches fields by name; skips fields it does not know.
// Never reads outside the payload.
Unpacked unpackMessage(std::string_view payload);

}  // namespace bridge::messages
