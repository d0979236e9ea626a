// The control vocabulary: Auth and AuthResp for the handshake, Ping and Pong for keep-alive.
//
// Each record describes itself once for both codecs: its name, and `Describe(record, field)`,
// which calls `field(name, member)` for each field in wire order on a const or mutable record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/text/gotime.hpp"
#include "util/text/uuid.hpp"

namespace bridge::messages {

// Names the record of a typed payload.
enum class MessageType : std::int8_t { Ping = 0, Pong = 1 };

// Carried in Pong: whether the answering side is shutting down.
enum class Status : bool { Active = false, ShuttingDown = true };
std::string_view StatusText(Status status);  // "active" or "shutting down"

struct Ping {
  static constexpr std::string_view kName = "Ping";
  util::Time Sent;
  util::Uuid Uuid{};

  template <typename Self, typename Field>
  static void Describe(Self& r, Field&& field) {
    field("Sent", r.Sent);
    field("Uuid", r.Uuid);
  }
};

struct Pong {
  static constexpr std::string_view kName = "Pong";
  util::Time Sent;
  util::Time Received;
  messages::Status Status = messages::Status::Active;
  util::Uuid Uuid{};

  template <typename Self, typename Field>
  static void Describe(Self& r, Field&& field) {
    field("Sent", r.Sent);
    field("Received", r.Received);
    field("Status", r.Status);
    field("Uuid", r.Uuid);
  }
};

struct Auth {
  static constexpr std::string_view kName = "Auth";
  std::string Version;
  std::string TandrelAuthToken;
  std::string OS;
  std::string Arch;
  std::string BridgeName;
  std::int64_t OrganizationId = 0;

  template <typename Self, typename Field>
  static void Describe(Self& r, Field&& field) {
    field("Version", r.Version);
    field("TandrelAuthToken", r.TandrelAuthToken);
    field("OS", r.OS);
    field("Arch", r.Arch);
    field("BridgeName", r.BridgeName);
    field("OrganizationId", r.OrganizationId);
  }
};

struct AuthResp {
  static constexpr std::string_view kName = "AuthResp";
  bool Success = false;
  std::string Message;
  util::Time ServerTime;
  std::string ServerVersion;
  util::Uuid ServerUuid{};

  template <typename Self, typename Field>
  static void Describe(Self& r, Field&& field) {
    field("Success", r.Success);
    field("Message", r.Message);
    field("ServerTime", r.ServerTime);
    field("ServerVersion", r.ServerVersion);
    field("ServerUuid", r.ServerUuid);
  }
};

using Message = std::variant<Ping, Pong, Auth, AuthResp>;

// "Ping", "Pong", "Auth" or "AuthResp".
std::string_view RecordName(const Message& record);

// One field of a record for the decoders: its name and where its value goes, by kind.
using FieldTarget =
    std::variant<std::string*, std::int64_t*, bool*, Status*, util::Time*, util::Uuid*>;
struct FieldRef {
  std::string_view name;
  FieldTarget target;
};
// The fields of `record` in wire order, pointing into it.
std::vector<FieldRef> FieldsOf(Message& record);

// The record's default text ("{field field ...}"); the token of an Auth is never shown.
std::string FormatRecord(const Message& message);

}  // namespace bridge::messages
