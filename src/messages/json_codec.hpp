// The JSON form of the records, as the service's JSON library reads and writes it.
#pragma once

#include <string>
#include <string_view>

#include "messages/records.hpp"
#include "util/error/error.hpp"

namespace bridge::messages {

struct EncodedPayload {
  std::string bytes;
  util::Error error;
};

// One object, keys in field order, no blanks; <, >, & and U+2028/2029 escaped; bad UTF-8 as
// U+FFFD.
EncodedPayload EncodeJson(const Message& record);

// Decodes into `record`, whose alternative names the kind. Keys match exactly, else without
// regard to case; unknown keys are ignored; null leaves a field alone. Malformed JSON leaves the
// record untouched; a value of the wrong type is skipped and reported after the rest is decoded.
util::Error DecodeJson(std::string_view payload, Message& record);

}  // namespace bridge::messages
