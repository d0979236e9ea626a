// The typed form of Ping and Pong: a MessageType byte, then the record in the self-describing
// binary encoding (type definitions first, then the value), as the service's Go peers expect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json_codec.hpp"
#include "messages/records.hpp"
#include "util/error/error.hpp"

namespace bridge::messages {

// The type ids one sender has given out: each type takes the next id from 64 the first time it
// is sent and keeps it. The client holds one table for all its connections, as the service's Go
// peers hold one per process; a new table sends the bytes a freshly started process sends. Safe
// to use from several threads.
class TypeIds {
 public:
  std::int64_t For(std::string_view type_name);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> ids_;
  std::int64_t next_ = 64;
};

// Ping or Pong in the typed form, its types numbered from `ids`; anything else fails with
// "type of %v not valid".
EncodedPayload packMessage(const Message& record, TypeIds& ids);
// The same with a table of its own: the payload a new connection sends first.
EncodedPayload packMessage(const Message& record);

struct Unpacked {
  std::optional<Message> record;  // Ping or Pong
  util::Error error;
};
// Learns every type id from the payload; matches fields by name; skips fields it does not know.
// Never reads outside the payload.
Unpacked unpackMessage(std::string_view payload);

}  // namespace bridge::messages
