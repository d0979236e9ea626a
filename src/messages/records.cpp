/*
 * Turns records into log text and into lists of named pointers through which a decoder can fill
 * them. Everything goes through std::visit, so a new alternative of Message does not compile until
 * it has kName, Describe and an overload in FormatRecord.
 */
#include "messages/records.hpp"

#include <fmt/format.h>

#include "config/client_options.hpp"

namespace bridge::messages {

std::string_view StatusText(Status status) {
  return status == Status::ShuttingDown ? "shutting down" : "active";
}

std::string_view RecordName(const Message& record) {
  return std::visit([](const auto& r) { return r.kName; }, record);
}

std::vector<FieldRef> FieldsOf(Message& record) {
  std::vector<FieldRef> fields;
  std::visit(
      [&](auto& r) {
        r.Describe(r, [&](std::string_view name, auto& member) {
          // The member's type picks the FieldTarget alternative. The pointers lead into `record`
          // and become invalid once it is destroyed or given another alternative.
          fields.push_back({name, &member});
        });
      },
      record);
  return fields;
}

std::string FormatRecord(const Message& message) {
  struct Visitor {
    std::string operator()(const Ping& p) const {
      // Doubled braces print one literal brace, so the result reads "{sent uuid}".
      return fmt::format("{{{} {}}}", util::FormatGoString(p.Sent), util::UuidToString(p.Uuid));
    }
    std::string operator()(const Pong& p) const {
      return fmt::format("{{{} {} {} {}}}", util::FormatGoString(p.Sent),
                         util::FormatGoString(p.Received), StatusText(p.Status),
                         util::UuidToString(p.Uuid));
    }
    std::string operator()(const Auth& a) const {
      // The fixed config::kRedactedToken stands in the token's place, which keeps the field
      // positions intact.
      return fmt::format("{{{} {} {} {} {} {}}}", a.Version, config::kRedactedToken, a.OS, a.Arch,
                         a.BridgeName, a.OrganizationId);
    }
    std::string operator()(const AuthResp& r) const {
      return fmt::format("{{{} {} {} {} {}}}", r.Success, r.Message,
                         util::FormatGoString(r.ServerTime), r.ServerVersion,
                         util::UuidToString(r.ServerUuid));
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace bridge::messages
