// The control vocabulary: Auth and AuthResp for the handshake, Ping and Pong for keep-alive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/text/gotime.hpp"
#include "util/text/uuid.hpp"

namespace bridge::messages {

// Names the record of a typed payload.
enum class MessageType : std::int8_t { Ping = 0, Pong = 1 };

// Carried in Pong: whether the answering side is shutting down.
enum class Status : bool { Active = false, ShuttingDown = true };
std::string_view StatusText(Status status);  // "active" or "shutting down"

struct Ping {
  util::Time Sent;
  util::Uuid Uuid{};
};

struct Pong {
  util::Time Sent;
  util::Time Received;
  messages::Status Status = messages::Status::Active;
  util::Uuid Uuid{};
};

struct Auth {
  std::string Version;
  std::string TandrelAuthToken;
  std::string OS;
  std::string Arch;
  std::string BridgeName;
  std::int64_t OrganizationId = 0;
};

struct AuthResp {
  bool Success = false;
  std::string Message;
  util::Time ServerTime;
  std::string ServerVersion;
  util::Uuid ServerUuid{};
};

using Message = std::variant<Ping, Pong, Auth, AuthResp>;

// The record's default text ("{field field ...}"); the token of an Auth is never shown.
std::string FormatRecord(const Message& message);

}  // namespace bridge::messages
