/*
 * Converts Ping and Pong to Go's gob byte format and back. For packing, packMessage selects the
 * record and PackRecord hands a RecordWriter to its Describe, then emits the type byte, the struct
 * definition, the definitions of its field types and the value, each after its length. For
 * unpacking, unpackMessage cuts off one message at a time, stores definitions by id, and passes
 * the first value to DecodeRecord, which resolves types through that map. Both directions number
 * struct fields from 0 and write each as its distance from the previous one, counting from -1,
 * with 0 as end mark.
 */
#include "messages/typed_codec.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bridge::messages {
namespace {

using util::Error;

constexpr std::int64_t kSecondsToUnix = 62135596800;  // 0001-01-01 to 1970-01-01

// Predefined type ids of the encoding.
constexpr std::int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6,
                       kComplex = 7, kInterface = 8;
// Limits the recursion of ValueReader::Skip. A sender can define a slice whose element type is the
// slice itself, so the type table alone does not bound how deep a value goes.
constexpr int kMaxDepth = 64;

// ---- writing ----

void PutUint(std::string& out, std::uint64_t u) {
  // Values below 128 are their own single byte. Larger ones take a byte holding 256 minus the
  // length, then the value in big-endian order without leading zeros: 300 is 0x012C, so n is 2 and
  // the bytes are FE 01 2C.
  if (u < 128) {
    out.push_back(static_cast<char>(u));
    return;
  }
  int n = 0;
  for (std::uint64_t v = u; v != 0; v >>= 8)
    ++n;
  out.push_back(static_cast<char>(256 - n));
  for (int i = n - 1; i >= 0; --i)
    out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void PutInt(std::string& out, std::int64_t i) {
  // The sign moves to the lowest bit so that small negative numbers stay short: 3 becomes 6, and
  // -3 becomes ~(-3) = 2, shifted to 4, plus 1 = 5. Complementing instead of negating also keeps
  // the smallest int64 representable.
  std::uint64_t u =
      i < 0 ? (static_cast<std::uint64_t>(~i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  PutUint(out, u);
}

void PutBytes(std::string& out, std::string_view bytes) {
  PutUint(out, bytes.size());
  out += bytes;
}

void PutMessage(std::string& out, const std::string& content) {
  PutUint(out, content.size());
  out += content;
}

void PutCommon(std::string& m, std::string_view name, std::int64_t id) {
  // Each 1 here steps to the next field, from -1 to 0 and so on; the closing 0 ends the inner
  // name-and-id struct only, so callers still have to end the enclosing ones.
  PutUint(m, 1);  // field 0: common part
  PutUint(m, 1);
  PutBytes(m, name);
  PutUint(m, 1);
  PutInt(m, id);
  PutUint(m, 0);
}

std::string StructDefinition(std::string_view name, std::int64_t id,
                             const std::vector<std::pair<std::string_view, std::int64_t>>& fields) {
  std::string m;
  // The negated id marks the message as a definition; a value message starts with the positive id.
  // Id 64 goes out here as -64, which PutInt turns into 127, a single byte.
  PutInt(m, -id);
  PutUint(m, 3);  // field 2 of the definition record: struct kind
  PutCommon(m, name, id);
  PutUint(m, 1);  // field 1: field list
  PutUint(m, fields.size());
  for (const auto& [field_name, type] : fields) {
    PutUint(m, 1);
    PutBytes(m, field_name);
    PutUint(m, 1);
    PutInt(m, type);
    PutUint(m, 0);
  }
  // Two end marks are needed: the first closes the struct-kind record, the second the definition
  // record around it. ReadKind consumes the first and ReadDefinition insists on the second.
  PutUint(m, 0);
  PutUint(m, 0);
  return m;
}

// Self-encoded (field 4) and binary-encoded (field 5) types.
std::string OpaqueDefinition(std::string_view name, std::int64_t id, int kind_field) {
  std::string m;
  PutInt(m, -id);
  // The distance is counted from -1, so field 4 is written as 5 and field 5 as 6. This kind of
  // record holds nothing beyond the common part.
  PutUint(m, static_cast<std::uint64_t>(kind_field + 1));
  PutCommon(m, name, id);
  PutUint(m, 0);
  PutUint(m, 0);
  return m;
}

Error TimeBytes(const util::Time& t, std::string& out) {
  int version = 1;
  // An offset of -1 minute is the mark for UTC, which is why a real offset that comes to -1 is
  // refused below.
  std::int16_t offset_min = -1;
  std::int8_t offset_sec = 0;
  if (t.zone != util::Time::Zone::Utc) {
    std::int32_t offset = t.offset;
    // Offsets with odd seconds need version 2, which appends a seconds byte. Division and
    // remainder both truncate toward zero, so -330 splits into -5 minutes and -30 seconds, and
    // adding the parts restores it.
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = static_cast<std::int8_t>(offset % 60);
    }
    offset /= 60;
    // The minutes must fit 16 bits and must not collide with the UTC mark; offsets from -60 to
    // -119 seconds all divide to -1. The check runs before the first byte is written, so a failure
    // leaves `out` untouched.
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return Error::Text("Time.MarshalBinary: unexpected zone offset");
    }
    offset_min = static_cast<std::int16_t>(offset);
  }
  // The sum is made in unsigned arithmetic, where an extreme time wraps instead of overflowing a
  // signed integer. Unix second 0 is stored as 62135596800.
  auto sec = static_cast<std::uint64_t>(t.unix_sec) + static_cast<std::uint64_t>(kSecondsToUnix);
  out.push_back(static_cast<char>(version));
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<char>((sec >> (8 * i)) & 0xff));
  auto nsec = static_cast<std::uint32_t>(t.nsec);
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<char>((nsec >> (8 * i)) & 0xff));
  auto off = static_cast<std::uint16_t>(offset_min);
  out.push_back(static_cast<char>(off >> 8));
  out.push_back(static_cast<char>(off & 0xff));
  if (version == 2) out.push_back(static_cast<char>(offset_sec));
  return {};
}

// Writes the definition and the value of one record from its description: each field's type
// takes its id when first met, and a field whose value is zero is left out of the value.
class RecordWriter {
 public:
  // A value message opens with the record's type id, so it goes in before any field can be
  // appended.
  RecordWriter(TypeIds& ids, std::int64_t record_id) : ids_(ids) { PutInt(value_, record_id); }

  void operator()(std::string_view name, const util::Time& t) {
    std::int64_t type = Opaque("Time", 4);
    // The type is registered even when the time is zero, because the struct definition lists the
    // field whether or not the value carries it.
    if (t.IsZero()) return Field(name, type, std::nullopt);
    std::string bytes;
    // After a failure an empty byte string is still written as the field; PackRecord checks
    // error() before it uses any of the output.
    Keep(TimeBytes(t, bytes));
    Field(name, type, bytes);
  }
  void operator()(std::string_view name, const util::Uuid& id) {
    std::int64_t type = Opaque("UUID", 5);
    std::string_view bytes(reinterpret_cast<const char*>(id.data()), id.size());
    Field(name, type, util::IsZeroUuid(id) ? std::nullopt : std::optional(bytes));
  }
  void operator()(std::string_view name, const Status& status) {
    // The status travels as a bool. Only ShuttingDown is written, as 1; any other status counts as
    // the zero value and is omitted, but the field still takes its number.
    fields_.emplace_back(name, kBool);
    if (status == Status::ShuttingDown) PutValue("\x01");
  }

  const std::vector<std::pair<std::string_view, std::int64_t>>& fields() const { return fields_; }
  // Definitions of the field types, in the order first met.
  const std::vector<std::string>& definitions() const { return definitions_; }
  const std::string& value() const { return value_; }
  const Error& error() const { return error_; }

 private:
  // A self-encoded (kind field 4) or binary-encoded (5) type, defined once per payload.
  std::int64_t Opaque(std::string_view type_name, int kind_field) {
    std::int64_t id = ids_.For(type_name);
    // The id lasts as long as the TypeIds table, while the definition has to appear in each
    // payload, since the reader starts with an empty type map. A second field of the same type in
    // this record adds no second definition.
    if (std::find(defined_.begin(), defined_.end(), type_name) != defined_.end()) return id;
    defined_.push_back(type_name);
    definitions_.push_back(OpaqueDefinition(type_name, id, kind_field));
    return id;
  }

  void Field(std::string_view name, std::int64_t type, std::optional<std::string_view> bytes) {
    fields_.emplace_back(name, type);
    if (!bytes) return;
    std::string encoded;
    PutBytes(encoded, *bytes);
    PutValue(encoded);
  }

  // Field numbers go as the difference from the last field written.
  void PutValue(std::string_view encoded) {
    // The field must already be in fields_, because its number is taken from the list's size. If
    // fields 0 and 2 are written and field 1 is zero, the distances are 1 (from -1 to 0) and 2
    // (from 0 to 2).
    int number = static_cast<int>(fields_.size()) - 1;
    PutUint(value_, static_cast<std::uint64_t>(number - last_));
    value_ += encoded;
    last_ = number;
  }

  void Keep(Error e) {
    // Keeps the first error; later ones do not replace it.
    if (e && !error_) error_ = std::move(e);
  }

  TypeIds& ids_;
  std::vector<std::pair<std::string_view, std::int64_t>> fields_;
  std::vector<std::string_view> defined_;
  std::vector<std::string> definitions_;
  std::string value_;
  int last_ = -1;
  Error error_;
};

template <typename R>
EncodedPayload PackRecord(const R& record, MessageType type, TypeIds& ids) {
  // The record type receives its id before its field types, which follow in field order.
  const std::int64_t record_id = ids.For(R::kName);
  RecordWriter writer(ids, record_id);
  R::Describe(record, writer);
  // An error drops the whole payload, so a caller gets either complete bytes or an error with no
  // bytes.
  if (writer.error()) return {{}, writer.error()};
  EncodedPayload out;
  out.bytes.push_back(static_cast<char>(type));
  PutMessage(out.bytes, StructDefinition(R::kName, record_id, writer.fields()));
  for (const std::string& definition : writer.definitions())
    PutMessage(out.bytes, definition);
  std::string value = writer.value();
  // Ends the struct value. A record with all fields zero is thus just its type id and this 0.
  PutUint(value, 0);
  PutMessage(out.bytes, value);
  return out;
}

// ---- reading ----

struct WireType {
  // The order follows the field numbers of the definition record, since ReadDefinition casts a
  // number straight to a Kind. In WireType, `fields` is filled for Struct, `elem` for Array, Slice
  // and Map, `key` for Map, and `length` for Array.
  enum class Kind { Array, Slice, Struct, Map, SelfEncoded, BinaryEncoded, TextEncoded };
  Kind kind{};
  std::string name;
  std::int64_t id = 0;
  std::int64_t elem = 0, key = 0, length = 0;
  std::vector<std::pair<std::string, std::int64_t>> fields;
};

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  Error Uint(std::uint64_t& out) {
    if (pos_ >= data_.size()) return EndsEarly();
    auto b = static_cast<std::uint8_t>(data_[pos_++]);
    if (b < 128) {
      out = b;
      return {};
    }
    int n = 256 - b;
    // The length byte can claim up to 128 bytes (0x80), but a 64-bit result holds 8, so the
    // smallest accepted length byte is 0xF8.
    if (n > 8) return Error::Text("gob: encoded unsigned integer out of range");
    if (remaining() < static_cast<std::size_t>(n)) return EndsEarly();
    out = 0;
    for (int i = 0; i < n; ++i)
      out = out << 8 | static_cast<std::uint8_t>(data_[pos_++]);
    return {};
  }

  Error Int(std::int64_t& out) {
    std::uint64_t u;
    if (Error e = Uint(u)) return e;
    // Undoes PutInt: 5 has its low bit set, so it gives ~(5 >> 1) = ~2 = -3, while 6 gives 3.
    out = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
    return {};
  }

  Error Bytes(std::string_view& out) {
    std::uint64_t n;
    if (Error e = Uint(n)) return e;
    // Comparing with what is left, rather than adding n to pos_, cannot overflow for a huge n. The
    // returned view points into the payload and is valid only as long as the payload is.
    if (n > remaining()) return EndsEarly();
    out = data_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  Error Take(std::uint64_t n, std::string_view& out) {
    if (n > remaining()) return EndsEarly();
    out = data_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  // The caller states the least size of one item: with 5 bytes left, a map at 2 bytes per entry
  // may claim 2 entries at most. This bounds resizing and loops by the size of the input.
  Error Count(std::uint64_t& n, std::uint64_t bytes_per_item) {
    if (Error e = Uint(n)) return e;
    // Every item takes at least one byte, so a count the data cannot hold is malformed.
    if (n > remaining() / bytes_per_item) return EndsEarly();
    return {};
  }

  Error FieldDelta(std::uint64_t& delta) { return Uint(delta); }

  static Error EndsEarly() { return Error::Text("gob: data ends early"); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

Error BadDefinition() {
  return Error::Text("gob: malformed type definition");
}

// A struct of a name (field 0) and a type id (field 1): the common part of a definition, and
// each entry of a field list.
Error ReadNameAndId(Decoder& d, std::string& name, std::int64_t& id) {
  std::int64_t field = -1;
  for (;;) {
    std::uint64_t delta;
    if (Error e = d.FieldDelta(delta)) return e;
    if (delta == 0) return {};
    // Checked before the cast so that a huge distance cannot turn negative. Distances are
    // positive, so field numbers only rise and the loop ends after a few rounds; a field left out
    // keeps the value the caller gave it.
    if (delta > 2) return BadDefinition();
    field += static_cast<std::int64_t>(delta);
    if (field == 0) {
      std::string_view text;
      if (Error e = d.Bytes(text)) return e;
      name = std::string(text);
    } else if (field == 1) {
      if (Error e = d.Int(id)) return e;
    } else {
      return BadDefinition();
    }
  }
}

// The kind-specific record: common part (0) and up to two more fields.
Error ReadKind(Decoder& d, WireType& t) {
  // The kind must be set before the call, since it decides what fields 1 and 2 mean: an array has
  // element type then length, a map has key type then element type. Self-, binary- and
  // text-encoded kinds accept field 0 alone.
  std::int64_t field = -1;
  for (;;) {
    std::uint64_t delta;
    if (Error e = d.FieldDelta(delta)) return e;
    if (delta == 0) return {};
    if (delta > 3) return BadDefinition();
    field += static_cast<std::int64_t>(delta);
    using K = WireType::Kind;
    if (field == 0) {
      if (Error e = ReadNameAndId(d, t.name, t.id)) return e;
    } else if (field == 1 && t.kind == K::Struct) {
      std::uint64_t n;
      if (Error e = d.Count(n, 1)) return e;
      t.fields.resize(n);
      for (auto& entry : t.fields) {
        if (Error e = ReadNameAndId(d, entry.first, entry.second)) return e;
      }
    } else if (field == 1 && (t.kind == K::Array || t.kind == K::Slice)) {
      if (Error e = d.Int(t.elem)) return e;
    } else if (field == 1 && t.kind == K::Map) {
      if (Error e = d.Int(t.key)) return e;
    } else if (field == 2 && t.kind == K::Array) {
      if (Error e = d.Int(t.length)) return e;
    } else if (field == 2 && t.kind == K::Map) {
      if (Error e = d.Int(t.elem)) return e;
    } else {
      return BadDefinition();
    }
  }
}

Error ReadDefinition(Decoder& d, WireType& t) {
  std::uint64_t delta;
  if (Error e = d.FieldDelta(delta)) return e;
  if (delta == 0 || delta > 7) return BadDefinition();
  // The distance counts from -1, so 1 selects Array, 3 Struct and 7 TextEncoded; the range check
  // above keeps the cast within the enum.
  t.kind = static_cast<WireType::Kind>(delta - 1);
  if (Error e = ReadKind(d, t)) return e;
  if (Error e = d.FieldDelta(delta)) return e;
  if (delta != 0) return BadDefinition();
  return {};
}

class ValueReader {
 public:
  ValueReader(Decoder& d, const std::map<std::int64_t, WireType>& types) : d_(d), types_(types) {}

  Error Skip(std::int64_t type, int depth) {
    if (depth > kMaxDepth) return Error::Text("gob: value nested too deeply");
    std::uint64_t u;
    std::string_view bytes;
    switch (type) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        // Bools, integers and floats all share the PutUint byte layout, so one read passes over
        // each of them without interpreting it.
        return d_.Uint(u);
      case kBytes:
      case kString:
        return d_.Bytes(bytes);
      case kComplex:
        if (Error e = d_.Uint(u)) return e;
        return d_.Uint(u);
      // An interface value is a type name, then a type id and a length-prefixed value. An empty
      // name means nil and nothing follows. The length lets the value be passed over without
      // looking up its type.
      case kInterface: {
        if (Error e = d_.Bytes(bytes)) return e;
        if (bytes.empty()) return {};
        std::int64_t concrete;
        if (Error e = d_.Int(concrete)) return e;
        return d_.Bytes(bytes);
      }
      default:
        break;
    }
    auto it = types_.find(type);
    if (it == types_.end()) return Undefined(type);
    const WireType& t = it->second;
    using K = WireType::Kind;
    switch (t.kind) {
      case K::Struct:
        return SkipStruct(t, depth);
      case K::Slice:
      case K::Array: {
        std::uint64_t n;
        if (Error e = d_.Count(n, 1)) return e;
        // An array's length is part of its type, so the count in the value has to agree with the
        // definition; a slice may have any count.
        if (t.kind == K::Array && static_cast<std::int64_t>(n) != t.length) {
          return Error::Text("gob: array length mismatch");
        }
        for (std::uint64_t i = 0; i < n; ++i) {
          if (Error e = Skip(t.elem, depth + 1)) return e;
        }
        return {};
      }
      case K::Map: {
        std::uint64_t n;
        if (Error e = d_.Count(n, 2)) return e;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (Error e = Skip(t.key, depth + 1)) return e;
          if (Error e = Skip(t.elem, depth + 1)) return e;
        }
        return {};
      }
      default:
        // Self-, binary- and text-encoded values are all length-prefixed bytes, so their content
        // needs no decoding here.
        return d_.Bytes(bytes);
    }
  }

  Error SkipStruct(const WireType& t, int depth) {
    std::int64_t field = -1;
    for (;;) {
      std::uint64_t delta;
      if (Error e = d_.FieldDelta(delta)) return e;
      if (delta == 0) return {};
      // The first test keeps a huge distance from becoming negative in the cast. The second keeps
      // the index in range: with 3 fields and field 1 just read, a distance of 1 reaches field 2,
      // but 2 is refused.
      if (delta > t.fields.size() ||
          field + static_cast<std::int64_t>(delta) >= static_cast<std::int64_t>(t.fields.size())) {
        return FieldOutOfRange();
      }
      field += static_cast<std::int64_t>(delta);
      if (Error e = Skip(t.fields[field].second, depth + 1)) return e;
    }
  }

  Error Undefined(std::int64_t type) const {
    return Error::Text(fmt::format("gob: reference to undefined type id {}", type));
  }
  static Error FieldOutOfRange() { return Error::Text("gob: field number out of range"); }

  Decoder& d_;
  const std::map<std::int64_t, WireType>& types_;
};

Error DecodeTime(std::string_view b, util::Time& out) {
  if (b.empty()) return Error::Text("Time.UnmarshalBinary: no data");
  int version = static_cast<std::uint8_t>(b[0]);
  if (version != 1 && version != 2) return Error::Text("Time.UnmarshalBinary: unsupported version");
  // One version byte, 8 of seconds, 4 of nanoseconds and 2 of offset make 15; version 2 adds one
  // byte of seconds. Every index used below relies on this check.
  if (b.size() != (version == 2 ? 16u : 15u))
    return Error::Text("Time.UnmarshalBinary: invalid length");
  std::uint64_t sec = 0;
  for (int i = 1; i <= 8; ++i)
    sec = sec << 8 | static_cast<std::uint8_t>(b[i]);
  std::uint32_t nsec = 0;
  for (int i = 9; i <= 12; ++i)
    nsec = nsec << 8 | static_cast<std::uint8_t>(b[i]);
  auto offset_min = static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<std::uint8_t>(b[13]) << 8 | static_cast<std::uint8_t>(b[14])));
  std::int32_t offset = offset_min * 60;
  // The extra byte is signed: -5 minutes with -30 seconds gives -300 - 30 = -330.
  if (version == 2) offset += static_cast<std::int8_t>(b[15]);
  std::int64_t unix_sec;
  // Moving from year 1 to the Unix epoch can pass the lower end of int64 when the sender's seconds
  // are very negative, so such input is reported as an error.
  if (__builtin_sub_overflow(static_cast<std::int64_t>(sec), kSecondsToUnix, &unix_sec)) {
    return Error::Text("Time.UnmarshalBinary: time out of range");
  }
  // The remainder brings any 32-bit count below one second. Minute -1 means UTC in version 1
  // alone; in version 2 it is an ordinary offset.
  out = util::WithOffset(unix_sec, static_cast<std::int32_t>(nsec % 1'000'000'000),
                         offset_min == -1 && version == 1, offset);
  return {};
}

// Whether the sender's type `type` fits a field of ours: the predefined type of a text, an
// integer or a bool; a self-encoded definition for a time, a binary-encoded one for a UUID.
struct FitsField {
  // The pointers only select the overload for our field's type and are not followed, so the check
  // changes nothing in the record.
  bool operator()(std::string*) const { return type == kString; }
  bool operator()(std::int64_t*) const { return type == kInt; }
  bool operator()(bool*) const { return type == kBool; }
  bool operator()(Status*) const { return type == kBool; }
  bool operator()(util::Time*) const { return Defined(WireType::Kind::SelfEncoded); }
  bool operator()(util::Uuid*) const { return Defined(WireType::Kind::BinaryEncoded); }

  bool Defined(WireType::Kind kind) const {
    auto it = types.find(type);
    return it != types.end() && it->second.kind == kind;
  }

  std::int64_t type;
  const std::map<std::int64_t, WireType>& types;
};

// Reads one field's value into its place in the record.
struct FieldValueReader {
  Error operator()(std::string* out) const {
    std::string_view bytes;
    if (Error e = d.Bytes(bytes)) return e;
    *out = std::string(bytes);
    return {};
  }
  Error operator()(std::int64_t* out) const { return d.Int(*out); }
  Error operator()(bool* out) const { return Bool(*out); }
  Error operator()(Status* out) const {
    bool v = false;
    if (Error e = Bool(v)) return e;
    *out = static_cast<Status>(v);
    return {};
  }
  Error operator()(util::Uuid* out) const {
    std::string_view bytes;
    if (Error e = d.Bytes(bytes)) return e;
    // The copy writes as many bytes as arrived, so the length has to be settled first.
    if (bytes.size() != 16)
      return Error::Text(fmt::format("invalid UUID (got {} bytes)", bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out->begin());
    return {};
  }
  Error operator()(util::Time* out) const {
    std::string_view bytes;
    if (Error e = d.Bytes(bytes)) return e;
    util::Time t;
    if (Error e = DecodeTime(bytes, t)) return e;
    *out = t;
    return {};
  }

  Error Bool(bool& out) const {
    std::uint64_t v;
    if (Error e = d.Uint(v)) return e;
    // PutUint's layout can carry any number, but only 0 and 1 are accepted, which also limits what
    // the cast to Status receives.
    if (v > 1) return Error::Text("gob: invalid bool value");
    out = v == 1;
    return {};
  }

  Decoder& d;
};

// Decodes one value of a struct type into `record`, matching fields by name.
Error DecodeRecord(Decoder& d, const std::map<std::int64_t, WireType>& types, const WireType& def,
                   Message& record) {
  ValueReader skipper(d, types);
  // These references point into `record`, so visiting one writes directly to the caller's record.
  // Fields absent from the value keep what the record held before.
  const std::vector<FieldRef> ours = FieldsOf(record);
  auto find = [&](const std::string& name) -> const FieldRef* {
    for (const FieldRef& f : ours) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  bool any = false;
  // A definition that shares no field name with ours is an error, and so is one with no fields at
  // all. One match is enough; the rest is skipped.
  for (const auto& [name, type] : def.fields)
    any = any || find(name) != nullptr;
  if (!any) {
    return Error::Text(fmt::format("gob: type mismatch: no fields matched compiling decoder for {}",
                                   RecordName(record)));
  }
  // The sender's field types must fit ours before any value is read.
  for (const auto& [name, type] : def.fields) {
    const FieldRef* f = find(name);
    if (f != nullptr && !std::visit(FitsField{type, types}, f->target)) {
      return Error::Text(fmt::format("gob: wrong type for field {}", name));
    }
  }
  std::int64_t field = -1;
  for (;;) {
    std::uint64_t delta;
    if (Error e = d.FieldDelta(delta)) return e;
    if (delta == 0) return {};
    if (delta > def.fields.size() ||
        field + static_cast<std::int64_t>(delta) >= static_cast<std::int64_t>(def.fields.size())) {
      return ValueReader::FieldOutOfRange();
    }
    field += static_cast<std::int64_t>(delta);
    const auto& [name, type] = def.fields[field];
    const FieldRef* f = find(name);
    if (f == nullptr) {
      // Even an unwanted value has to be walked through, because the next field's distance starts
      // right after it. Depth starts at 1, as the record itself is the outermost level.
      if (Error e = skipper.Skip(type, 1)) return e;
      continue;
    }
    if (Error e = std::visit(FieldValueReader{d}, f->target)) return e;
  }
}

}  // namespace

std::int64_t TypeIds::For(std::string_view type_name) {
  // The lock covers lookup and insertion together, so two threads asking for a new name get the
  // same id. Threads packing at once may interleave their ids, which is harmless because each
  // definition carries its own.
  std::lock_guard lock(mu_);
  auto it = ids_.find(type_name);
  if (it == ids_.end()) it = ids_.emplace(std::string(type_name), next_++).first;
  return it->second;
}

EncodedPayload packMessage(const Message& record, TypeIds& ids) {
  if (const auto* ping = std::get_if<Ping>(&record)) {
    return PackRecord(*ping, MessageType::Ping, ids);
  }
  if (const auto* pong = std::get_if<Pong>(&record)) {
    return PackRecord(*pong, MessageType::Pong, ids);
  }
  return {{}, Error::Text(fmt::format("type of {} not valid", FormatRecord(record)))};
}

EncodedPayload packMessage(const Message& record) {
  // With a fresh table the record type gets 64 and its field types follow from 65.
  TypeIds ids;
  return packMessage(record, ids);
}

Unpacked unpackMessage(std::string_view payload) {
  if (payload.empty()) return {std::nullopt, Decoder::EndsEarly()};
  // The byte is read as signed, so 0xFF is reported as type -1.
  auto kind = static_cast<std::int8_t>(payload[0]);
  Message record;
  if (kind == 0) {
    record = Ping{};
  } else if (kind == 1) {
    record = Pong{};
  } else {
    return {std::nullopt, Error::Text(fmt::format("Received packet of type {}", kind))};
  }
  Decoder stream(payload.substr(1));
  std::map<std::int64_t, WireType> types;
  for (;;) {
    std::uint64_t size = 0;
    // A payload that holds definitions but no value fails here, when the next length is missing.
    if (Error e = stream.Uint(size)) return {std::nullopt, e};
    if (size == 0) return {std::nullopt, Error::Text("gob: empty message")};
    std::string_view content;
    if (Error e = stream.Take(size, content)) return {std::nullopt, e};

    Decoder d(content);
    std::int64_t id = 0;
    if (Error e = d.Int(id)) return {std::nullopt, e};
    if (id < 0) {
      // The smallest int64 has no positive counterpart, so it must be refused before `-id` is
      // formed below.
      if (id == std::numeric_limits<std::int64_t>::min()) return {std::nullopt, BadDefinition()};
      WireType t;
      if (Error e = ReadDefinition(d, t)) return {std::nullopt, e};
      // Ids below 64 are reserved for predefined types and are refused with the same message as a
      // repeated id. Each id is defined once; a second definition fails rather than replacing the
      // first.
      if (-id < 64 || !types.emplace(-id, std::move(t)).second) {
        return {std::nullopt, Error::Text(fmt::format("gob: duplicate type id {}", -id))};
      }
      continue;
    }
    // The struct's definition may come before those of its field types, as PackRecord writes them,
    // because type ids are resolved only once a value arrives. Id 0 and the predefined ids are
    // never in the map, so they fail here.
    auto it = types.find(id);
    if (it == types.end()) {
      return {std::nullopt, Error::Text(fmt::format("gob: reference to undefined type id {}", id))};
    }
    if (it->second.kind != WireType::Kind::Struct) {
      return {std::nullopt, Error::Text("gob: value is not a struct")};
    }
    if (Error e = DecodeRecord(d, types, it->second, record)) return {std::nullopt, e};
    return {std::move(record), {}};
  }
}

}  // namespace bridge::messages
