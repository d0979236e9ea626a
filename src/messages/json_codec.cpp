#include "messages/json_codec.hpp"

#include <charconv>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "messages/json_reader.hpp"
#include "util/text/text.hpp"

namespace bridge::messages {
namespace {

using util::Error;

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    util::DecodedRune d = util::DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

Error AppendTime(std::string& out, const util::Time& t) {
  std::int32_t offset = t.zone == util::Time::Zone::Utc ? 0 : t.offset;
  std::int64_t year = util::ToCivil(t.unix_sec + offset).year;
  if (year < 0 || year > 9999) {
    return Error::Text("Time.MarshalJSON: year outside of range [0,9999]");
  }
  out.push_back('"');
  out += util::FormatRfc3339Nano(t);
  out.push_back('"');
  return {};
}

void Key(std::string& out, const char* key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

// Go's case folding for keys: ASCII letters, plus the Kelvin sign and the long s.
std::string FoldKey(std::string_view key) {
  std::string out;
  while (!key.empty()) {
    util::DecodedRune d = util::DecodeRune(key);
    char32_t r = d.rune;
    if (d.size == 1 && r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x212A) r = 'k';
    if (r == 0x017F) r = 's';
    util::AppendRune(out, r);
    key.remove_prefix(d.size);
  }
  return out;
}

enum class FieldKind { Text, Int, Bool, Time, Uuid };

struct FieldSpec {
  const char* name;
  FieldKind kind;
  std::function<void(Message&, const std::string&)> set_text;
  std::function<void(Message&, std::int64_t)> set_int;
  std::function<void(Message&, bool)> set_bool;
  std::function<void(Message&, const util::Time&)> set_time;
  std::function<void(Message&, const util::Uuid&)> set_uuid;
};

template <typename R, typename F>
auto On(F f) {
  return [f](Message& m, const auto& v) { f(std::get<R>(m), v); };
}

const char* RecordName(const Message& m) {
  switch (m.index()) {
    case 0:
      return "Ping";
    case 1:
      return "Pong";
    case 2:
      return "Auth";
    default:
      return "AuthResp";
  }
}

std::vector<FieldSpec> FieldsOf(const Message& m) {
  switch (m.index()) {
    case 0:
      return {{"Sent",
               FieldKind::Time,
               {},
               {},
               {},
               On<Ping>([](Ping& r, const util::Time& v) { r.Sent = v; }),
               {}},
              {"Uuid", FieldKind::Uuid, {}, {}, {}, {}, On<Ping>([](Ping& r, const util::Uuid& v) {
                 r.Uuid = v;
               })}};
    case 1:
      return {{"Sent",
               FieldKind::Time,
               {},
               {},
               {},
               On<Pong>([](Pong& r, const util::Time& v) { r.Sent = v; }),
               {}},
              {"Received",
               FieldKind::Time,
               {},
               {},
               {},
               On<Pong>([](Pong& r, const util::Time& v) { r.Received = v; }),
               {}},
              {"Status",
               FieldKind::Bool,
               {},
               {},
               On<Pong>([](Pong& r, bool v) { r.Status = static_cast<Status>(v); }),
               {},
               {}},
              {"Uuid", FieldKind::Uuid, {}, {}, {}, {}, On<Pong>([](Pong& r, const util::Uuid& v) {
                 r.Uuid = v;
               })}};
    case 2:
      return {{"Version",
               FieldKind::Text,
               On<Auth>([](Auth& r, const std::string& v) { r.Version = v; }),
               {},
               {},
               {},
               {}},
              {"TandrelAuthToken",
               FieldKind::Text,
               On<Auth>([](Auth& r, const std::string& v) { r.TandrelAuthToken = v; }),
               {},
               {},
               {},
               {}},
              {"OS",
               FieldKind::Text,
               On<Auth>([](Auth& r, const std::string& v) { r.OS = v; }),
               {},
               {},
               {},
               {}},
              {"Arch",
               FieldKind::Text,
               On<Auth>([](Auth& r, const std::string& v) { r.Arch = v; }),
               {},
               {},
               {},
               {}},
              {"BridgeName",
               FieldKind::Text,
               On<Auth>([](Auth& r, const std::string& v) { r.BridgeName = v; }),
               {},
               {},
               {},
               {}},
              {"OrganizationId",
               FieldKind::Int,
               {},
               On<Auth>([](Auth& r, std::int64_t v) { r.OrganizationId = v; }),
               {},
               {},
               {}}};
    default:
      return {{"Success",
               FieldKind::Bool,
               {},
               {},
               On<AuthResp>([](AuthResp& r, bool v) { r.Success = v; }),
               {},
               {}},
              {"Message",
               FieldKind::Text,
               On<AuthResp>([](AuthResp& r, const std::string& v) { r.Message = v; }),
               {},
               {},
               {},
               {}},
              {"ServerTime",
               FieldKind::Time,
               {},
               {},
               {},
               On<AuthResp>([](AuthResp& r, const util::Time& v) { r.ServerTime = v; }),
               {}},
              {"ServerVersion",
               FieldKind::Text,
               On<AuthResp>([](AuthResp& r, const std::string& v) { r.ServerVersion = v; }),
               {},
               {},
               {},
               {}},
              {"ServerUuid",
               FieldKind::Uuid,
               {},
               {},
               {},
               {},
               On<AuthResp>([](AuthResp& r, const util::Uuid& v) { r.ServerUuid = v; })}};
  }
}

const char* GoTypeName(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Int:
      return "int64";
    case FieldKind::Bool:
      return "bool";
    case FieldKind::Time:
      return "time.Time";
    case FieldKind::Uuid:
      return "uuid.UUID";
  }
  return "";
}

}  // namespace

EncodedPayload EncodeJson(const Message& record) {
  EncodedPayload out;
  std::string& s = out.bytes;
  s.push_back('{');
  switch (record.index()) {
    case 0: {
      const auto& p = std::get<Ping>(record);
      Key(s, "Sent", true);
      if (Error e = AppendTime(s, p.Sent)) return {{}, e};
      Key(s, "Uuid");
      AppendString(s, util::UuidToString(p.Uuid));
      break;
    }
    case 1: {
      const auto& p = std::get<Pong>(record);
      Key(s, "Sent", true);
      if (Error e = AppendTime(s, p.Sent)) return {{}, e};
      Key(s, "Received");
      if (Error e = AppendTime(s, p.Received)) return {{}, e};
      Key(s, "Status");
      s += p.Status == Status::ShuttingDown ? "true" : "false";
      Key(s, "Uuid");
      AppendString(s, util::UuidToString(p.Uuid));
      break;
    }
    case 2: {
      const auto& a = std::get<Auth>(record);
      Key(s, "Version", true);
      AppendString(s, a.Version);
      Key(s, "TandrelAuthToken");
      AppendString(s, a.TandrelAuthToken);
      Key(s, "OS");
      AppendString(s, a.OS);
      Key(s, "Arch");
      AppendString(s, a.Arch);
      Key(s, "BridgeName");
      AppendString(s, a.BridgeName);
      Key(s, "OrganizationId");
      s += std::to_string(a.OrganizationId);
      break;
    }
    default: {
      const auto& r = std::get<AuthResp>(record);
      Key(s, "Success", true);
      s += r.Success ? "true" : "false";
      Key(s, "Message");
      AppendString(s, r.Message);
      Key(s, "ServerTime");
      if (Error e = AppendTime(s, r.ServerTime)) return {{}, e};
      Key(s, "ServerVersion");
      AppendString(s, r.ServerVersion);
      Key(s, "ServerUuid");
      AppendString(s, util::UuidToString(r.ServerUuid));
      break;
    }
  }
  s.push_back('}');
  return out;
}

Error DecodeJson(std::string_view payload, Message& record) {
  JsonReader reader(payload);
  Message working = record;
  const std::vector<FieldSpec> fields = FieldsOf(record);
  Error first_type_error;
  auto type_error = [&](std::string_view json_kind, const FieldSpec& f) {
    if (!first_type_error) {
      first_type_error =
          Error::Text(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  json_kind, RecordName(record), f.name, GoTypeName(f.kind)));
    }
  };

  reader.SkipWs();
  if (reader.AtEnd()) return Error::Text("unexpected end of JSON input");
  char first = reader.Peek();
  if (first != '{') {
    std::size_t start = reader.pos();
    if (Error e = reader.SkipValue()) return e;
    reader.SkipWs();
    if (!reader.AtEnd()) return reader.Invalid("after top-level value");
    if (reader.Slice(start) == "null") return {};
    return Error::Text(fmt::format("json: cannot unmarshal {} into Go value of type messages.{}",
                                   JsonKindOf(first), RecordName(record)));
  }
  reader.Expect('{', "looking for beginning of value");
  reader.SkipWs();
  bool empty_object = !reader.AtEnd() && reader.Peek() == '}';
  if (empty_object) reader.Expect('}', "");
  while (!empty_object) {
    reader.SkipWs();
    std::string key;
    if (reader.AtEnd() || reader.Peek() != '"') {
      return reader.Invalid("looking for beginning of object key string");
    }
    if (Error e = reader.String(key)) return e;
    if (Error e = reader.Expect(':', "after object key")) return e;
    reader.SkipWs();

    const FieldSpec* field = nullptr;
    for (const FieldSpec& f : fields) {
      if (key == f.name) field = &f;
    }
    if (field == nullptr) {
      std::string folded = FoldKey(key);
      for (const FieldSpec& f : fields) {
        if (field == nullptr && FoldKey(f.name) == folded) field = &f;
      }
    }

    if (reader.AtEnd()) return Error::Text("unexpected end of JSON input");
    char c = reader.Peek();
    std::size_t value_start = reader.pos();
    if (field == nullptr || c == '{' || c == '[') {
      if (Error e = reader.SkipValue()) return e;
      if (field != nullptr) {
        // A time reads its raw value, which then fails to parse as a time.
        if (field->kind == FieldKind::Time) {
          if (!first_type_error)
            first_type_error = util::ParseRfc3339(reader.Slice(value_start)).error;
        } else {
          type_error(JsonKindOf(c), *field);
        }
      }
    } else if (c == 'n') {
      if (Error e = reader.Literal("null")) return e;
    } else if (c == 't' || c == 'f') {
      if (Error e = reader.Literal(c == 't' ? "true" : "false")) return e;
      if (field->kind == FieldKind::Bool) {
        field->set_bool(working, c == 't');
      } else if (field->kind == FieldKind::Time) {
        if (!first_type_error) {
          first_type_error = util::ParseRfc3339(reader.Slice(value_start)).error;
        }
      } else {
        type_error("bool", *field);
      }
    } else if (c == '"') {
      std::string text;
      if (Error e = reader.String(text)) return e;
      switch (field->kind) {
        case FieldKind::Text:
          field->set_text(working, text);
          break;
        case FieldKind::Time: {
          util::ParsedTime parsed = util::ParseRfc3339(text);
          if (parsed.error) {
            if (!first_type_error) first_type_error = parsed.error;
          } else {
            field->set_time(working, parsed.time);
          }
          break;
        }
        case FieldKind::Uuid: {
          util::ParsedUuid parsed = util::ParseUuid(text);
          if (parsed.error) {
            if (!first_type_error) first_type_error = parsed.error;
          } else {
            field->set_uuid(working, parsed.id);
          }
          break;
        }
        default:
          type_error("string", *field);
          break;
      }
    } else {
      if (Error e = reader.Number()) return e;
      std::string_view literal = reader.Slice(value_start);
      if (field->kind == FieldKind::Int) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (ec != std::errc() || end != literal.data() + literal.size()) {
          type_error(fmt::format("number {}", literal), *field);
        } else {
          field->set_int(working, value);
        }
      } else if (field->kind == FieldKind::Time) {
        if (!first_type_error) first_type_error = util::ParseRfc3339(literal).error;
      } else {
        type_error("number", *field);
      }
    }

    reader.SkipWs();
    if (reader.AtEnd()) return Error::Text("unexpected end of JSON input");
    char d = reader.Peek();
    if (d == ',') {
      reader.Expect(',', "");
      continue;
    }
    if (d == '}') {
      reader.Expect('}', "");
      break;
    }
    return reader.Invalid("after object key:value pair");
  }
  reader.SkipWs();
  if (!reader.AtEnd()) return reader.Invalid("after top-level value");
  record = std::move(working);
  return first_type_error;
}

}  // namespace bridge::messages
