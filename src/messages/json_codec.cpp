/*
 * Converts message records to and from JSON objects, following the rules and error texts of Go's
 * encoding/json. Writing lets the record held by the variant describe its fields to a writer that
 * appends one member per field. Reading goes through the payload once, matches each key to a field
 * of a working copy and stores the value according to the field's type. A syntax error ends the
 * reading and leaves the caller's record untouched; a value of the wrong type is remembered while
 * reading goes on, so the caller can get an error together with a filled record.
 */
#include "messages/json_codec.hpp"

#include <charconv>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "messages/json_reader.hpp"
#include "util/text/json_escape.hpp"
#include "util/text/text.hpp"

namespace bridge::messages {
namespace {

using util::Error;

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  util::AppendJsonEscaped(out, s, util::JsonEscaping::HtmlSafe);
  out.push_back('"');
}

Error AppendTime(std::string& out, const util::Time& t) {
  std::int32_t offset = t.zone == util::Time::Zone::Utc ? 0 : t.offset;
  // The year is taken in the time's own zone, as it will be printed: 9999-12-31T23:30 UTC with an
  // offset of 3600 falls in year 10000 and is refused.
  std::int64_t year = util::ToCivil(t.unix_sec + offset).year;
  if (year < 0 || year > 9999) {
    return Error::Text("Time.MarshalJSON: year outside of range [0,9999]");
  }
  out.push_back('"');
  out += util::FormatRfc3339Nano(t);
  out.push_back('"');
  return {};
}

// Go's case folding for keys: ASCII letters, plus the Kelvin sign and the long s.
std::string FoldKey(std::string_view key) {
  std::string out;
  while (!key.empty()) {
    util::DecodedRune d = util::DecodeRune(key);
    char32_t r = d.rune;
    // Only keys are folded, for comparison: "ID" and "id" both give "id". Other letters outside
    // ASCII keep their case.
    if (d.size == 1 && r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x212A) r = 'k';
    if (r == 0x017F) r = 's';
    util::AppendRune(out, r);
    key.remove_prefix(d.size);
  }
  return out;
}

// Go's name of a field's type, for the error texts.
struct GoTypeName {
  std::string_view operator()(const std::string*) const { return "string"; }
  std::string_view operator()(const std::int64_t*) const { return "int64"; }
  std::string_view operator()(const bool*) const { return "bool"; }
  std::string_view operator()(const Status*) const { return "bool"; }
  std::string_view operator()(const util::Time*) const { return "time.Time"; }
  std::string_view operator()(const util::Uuid*) const { return "uuid.UUID"; }
};

template <typename T>
bool Holds(const FieldRef& field) {
  // Asks for a field's type without touching its value: the target is a variant of typed pointers.
  return std::holds_alternative<T*>(field.target);
}

// Writes the fields of one record as the members of an object, in the order given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  void operator()(std::string_view name, const std::string& v) {
    Key(name);
    AppendString(out_, v);
  }
  void operator()(std::string_view name, const std::int64_t& v) {
    Key(name);
    out_ += std::to_string(v);
  }
  void operator()(std::string_view name, const bool& v) {
    Key(name);
    out_ += v ? "true" : "false";
  }
  void operator()(std::string_view name, const Status& v) {
    Key(name);
    // The status travels as a boolean, true for ShuttingDown; DecodeJson turns it back.
    out_ += v == Status::ShuttingDown ? "true" : "false";
  }
  void operator()(std::string_view name, const util::Time& v) {
    Key(name);
    Error e = AppendTime(out_, v);
    // Only the first error is kept. Writing carries on after it, and EncodeJson throws the bytes
    // away.
    if (e && !error_) error_ = e;
  }
  void operator()(std::string_view name, const util::Uuid& v) {
    Key(name);
    AppendString(out_, util::UuidToString(v));
  }

  const Error& error() const { return error_; }

 private:
  // The name is written without escaping, so a field name must not contain characters that JSON
  // would escape.
  void Key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
  Error error_;
};

}  // namespace

EncodedPayload EncodeJson(const Message& record) {
  EncodedPayload out;
  out.bytes.push_back('{');
  ObjectWriter writer(out.bytes);
  // Each record type lists its own fields, calling the writer with a name and a value; the value's
  // type picks the overload.
  std::visit([&](const auto& r) { r.Describe(r, writer); }, record);
  // The text is incomplete at this point, a key without its value, so none of it is returned.
  if (writer.error()) return {{}, writer.error()};
  out.bytes.push_back('}');
  return out;
}

Error DecodeJson(std::string_view payload, Message& record) {
  JsonReader reader(payload);
  // Values go into a copy, and the field pointers below point into that copy, so it must stay in
  // place until the last field is stored.
  Message working = record;
  const std::vector<FieldRef> fields = FieldsOf(working);
  Error first_type_error;
  // Keeps the first mismatch only; later ones do not replace it, and decoding continues with the
  // next member.
  auto type_error = [&](std::string_view json_kind, const FieldRef& f) {
    if (!first_type_error) {
      first_type_error = Error::Text(
          fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", json_kind,
                      RecordName(record), f.name, std::visit(GoTypeName{}, f.target)));
    }
  };

  reader.SkipWs();
  if (reader.AtEnd()) return Error::Text("unexpected end of JSON input");
  char first = reader.Peek();
  // Anything but an object is still read to its end, so that broken syntax is reported ahead of
  // the wrong type. A bare null is accepted and changes nothing.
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
  // The empty object is settled before the loop because the loop demands a key each time round;
  // that is also why the trailing comma in {"a":1,} is an error.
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

    // An exact match wins over a folded one wherever it stands in the list; among folded matches
    // the first field is taken. A key that comes twice is stored twice, so its later value stays.
    const FieldRef* field = nullptr;
    for (const FieldRef& f : fields) {
      if (key == f.name) field = &f;
    }
    if (field == nullptr) {
      std::string folded = FoldKey(key);
      for (const FieldRef& f : fields) {
        if (field == nullptr && FoldKey(f.name) == folded) field = &f;
      }
    }

    if (reader.AtEnd()) return Error::Text("unexpected end of JSON input");
    char c = reader.Peek();
    std::size_t value_start = reader.pos();
    // An unknown key's value is skipped but must still be well-formed. No field takes an object or
    // array, so for a known key this is a type error.
    if (field == nullptr || c == '{' || c == '[') {
      if (Error e = reader.SkipValue()) return e;
      if (field != nullptr) {
        // A time reads its raw value, which then fails to parse as a time.
        if (Holds<util::Time>(*field)) {
          if (!first_type_error)
            first_type_error = util::ParseRfc3339(reader.Slice(value_start)).error;
        } else {
          type_error(JsonKindOf(c), *field);
        }
      }
    } else if (c == 'n') {
      // Null fits every field type and leaves the field's value as it was.
      if (Error e = reader.Literal("null")) return e;
    } else if (c == 't' || c == 'f') {
      if (Error e = reader.Literal(c == 't' ? "true" : "false")) return e;
      if (auto* b = std::get_if<bool*>(&field->target)) {
        **b = c == 't';
      } else if (auto* s = std::get_if<Status*>(&field->target)) {
        **s = static_cast<Status>(c == 't');
      } else if (Holds<util::Time>(*field)) {
        // A time is parsed from the raw literal, so the error reported is the time parser's own,
        // not the general mismatch text.
        if (!first_type_error) {
          first_type_error = util::ParseRfc3339(reader.Slice(value_start)).error;
        }
      } else {
        type_error("bool", *field);
      }
    } else if (c == '"') {
      std::string text;
      if (Error e = reader.String(text)) return e;
      if (auto* s = std::get_if<std::string*>(&field->target)) {
        **s = text;
      } else if (auto* t = std::get_if<util::Time*>(&field->target)) {
        util::ParsedTime parsed = util::ParseRfc3339(text);
        if (parsed.error) {
          // The field keeps its former value when the text does not parse.
          if (!first_type_error) first_type_error = parsed.error;
        } else {
          **t = parsed.time;
        }
      } else if (auto* u = std::get_if<util::Uuid*>(&field->target)) {
        util::ParsedUuid parsed = util::ParseUuid(text);
        if (parsed.error) {
          if (!first_type_error) first_type_error = parsed.error;
        } else {
          **u = parsed.id;
        }
      } else {
        type_error("string", *field);
      }
    } else {
      if (Error e = reader.Number()) return e;
      std::string_view literal = reader.Slice(value_start);
      if (auto* i = std::get_if<std::int64_t*>(&field->target)) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // The whole literal must be a 64-bit integer. 1.5 stops at the dot, 1e3 at the e, and
        // 9223372036854775808 is out of range: all are valid JSON but reported as, for example,
        // "number 1.5".
        if (ec != std::errc() || end != literal.data() + literal.size()) {
          type_error(fmt::format("number {}", literal), *field);
        } else {
          **i = value;
        }
      } else if (Holds<util::Time>(*field)) {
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
    // After a value only a comma or the closing brace may follow.
    return reader.Invalid("after object key:value pair");
  }
  reader.SkipWs();
  if (!reader.AtEnd()) return reader.Invalid("after top-level value");
  // Reached only with well-formed input. The copy is handed over even if a type error was noted,
  // so the fields that did fit are kept.
  record = std::move(working);
  return first_type_error;
}

}  // namespace bridge::messages
