// The buffered value: a tree of decoded JSON or CBOR items, and the program's generic JSON value.
//
// Kinds: none (CBOR null and undefined), unit (JSON null), boolean, unsigned integer (JSON
// integers >= 0, CBOR major 0), signed integer (negative integers down to -2^63), float (JSON
// numbers with fraction or exponent, integers beyond 64 bits, "-0"; CBOR half, single and double
// floats), text, bytes (CBOR byte strings), sequence and map. A map keeps its entries in input
// order, duplicates included; reading a record from it detects duplicates (see members.h).
//
// Filling it:
//   read_value(CborReader&)  - one CBOR item; arrays and maps cost one budget level each. Tags
//                              are refused (TypeMismatch: they are accepted only inside skipped
//                              values), as are half floats (0xF9), 0xF8 and simple values other
//                              than false, true, null and undefined (Unsupported), and negative
//                              integers below -2^63 (Overflow).
//   read_value(JsonReader&)  - one JSON value under the reader's nesting allowance.
//   parse_json_value(text)   - a whole JSON document: allowance 128, only whitespace after it.
// Writing it:
//   write_cbor(value, writer)           - shortest heads, definite lengths, entries in order.
//   write_json(value, writer, order)    - maps in bytewise key order (the generic JSON value) or
//                                         as stored; none and unit as null; bytes as an array of
//                                         numbers; integer keys as decimal text. Fails only for
//                                         keys of other kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "codec/error.h"
#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "core/bytes.h"

namespace halvo::codec {

struct MapEntry;

class Value {
 public:
  enum class Kind : std::uint8_t {
    None,
    Unit,
    Bool,
    Unsigned,
    Signed,
    Float,
    Text,
    Bytes,
    Seq,
    Map
  };
  using Seq = std::vector<Value>;
  using Map = std::vector<MapEntry>;
  struct NoneTag {};
  struct UnitTag {};

  Value() : v_(UnitTag{}) {}  // unit, the JSON null
  static Value none() { return Value(NoneTag{}); }
  static Value unit() { return Value(UnitTag{}); }
  Value(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor): values read like literals
  Value(std::uint64_t u) : v_(u) {}  // NOLINT(google-explicit-constructor)
  // Negative integers are signed; zero and up are unsigned, as the readers make them.
  static Value integer(std::int64_t i) {
    return i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(SignedTag{}, i);
  }
  Value(int i) : Value(integer(i)) {}                // NOLINT(google-explicit-constructor)
  Value(std::int64_t i) : Value(integer(i)) {}       // NOLINT(google-explicit-constructor)
  Value(unsigned u) : v_(std::uint64_t{u}) {}        // NOLINT(google-explicit-constructor)
  Value(double f) : v_(f) {}                         // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Value(core::Bytes b) : v_(std::move(b)) {}         // NOLINT(google-explicit-constructor)
  Value(Seq s) : v_(std::move(s)) {}                 // NOLINT(google-explicit-constructor)
  Value(Map m) : v_(std::move(m)) {}                 // NOLINT(google-explicit-constructor)
  static Value sequence() { return Value(Seq{}); }
  static Value map() { return Value(Map{}); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_none() const noexcept { return kind() == Kind::None; }
  [[nodiscard]] bool is_unit() const noexcept { return kind() == Kind::Unit; }
  // None or unit: what an optional member reads as absent.
  [[nodiscard]] bool is_null() const noexcept { return is_none() || is_unit(); }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_integer() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Signed;
  }
  [[nodiscard]] bool is_float() const noexcept { return kind() == Kind::Float; }
  [[nodiscard]] bool is_text() const noexcept { return kind() == Kind::Text; }
  [[nodiscard]] bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  [[nodiscard]] bool is_seq() const noexcept { return kind() == Kind::Seq; }
  [[nodiscard]] bool is_map() const noexcept { return kind() == Kind::Map; }

  // Unchecked accessors: the kind must match.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_signed() const { return std::get<SignedBox>(v_).value; }
  [[nodiscard]] double as_float() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_text() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_text() { return std::get<std::string>(v_); }
  [[nodiscard]] const core::Bytes& as_bytes() const { return std::get<core::Bytes>(v_); }
  [[nodiscard]] const Seq& as_seq() const { return std::get<Seq>(v_); }
  [[nodiscard]] Seq& as_seq() { return std::get<Seq>(v_); }
  [[nodiscard]] const Map& as_map() const { return std::get<Map>(v_); }
  [[nodiscard]] Map& as_map() { return std::get<Map>(v_); }

  // Checked conversions: the integer when it is one and fits, else nullopt.
  [[nodiscard]] std::optional<std::int64_t> to_i64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> to_u64() const noexcept;
  // The text when this is text, else nullptr.
  [[nodiscard]] const std::string* text_if() const noexcept {
    return std::get_if<std::string>(&v_);
  }

  // Map helpers. find() gives the value of the first entry whose key is the text `key`.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  // Appends an entry (does not replace an existing one). The value must be a map.
  Value& insert(Value key, Value value);
  // Appends an element. The value must be a sequence.
  Value& push(Value element);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct SignedTag {};
  struct SignedBox {
    std::int64_t value;
    friend bool operator==(SignedBox, SignedBox) = default;
  };
  Value(NoneTag t) : v_(t) {}
  Value(UnitTag t) : v_(t) {}
  Value(SignedTag, std::int64_t i) : v_(SignedBox{i}) {}

  friend bool operator==(NoneTag, NoneTag) { return true; }
  friend bool operator==(UnitTag, UnitTag) { return true; }

  // The alternatives are in the order of Kind.
  std::variant<NoneTag, UnitTag, bool, std::uint64_t, SignedBox, double, std::string, core::Bytes,
               Seq, Map>
      v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// How a value describes itself in invalid-type texts ("integer `5`", "Option value", "map").
// The returned object refers to the value's text; it must not outlive `value`.
[[nodiscard]] Unexpected unexpected_of(const Value& value);

[[nodiscard]] CodecResult<Value> read_value(CborReader& reader);
[[nodiscard]] CodecResult<Value> read_value(JsonReader& reader);
[[nodiscard]] CodecResult<Value> parse_json_value(std::string_view text);
// One CBOR item from the start of `bytes` with the default budget; later bytes are ignored.
[[nodiscard]] CodecResult<Value> parse_cbor_value(core::ByteView bytes);

void write_cbor(const Value& value, CborWriter& writer);
enum class MapOrder : std::uint8_t { SortedKeys, AsStored };
// True when write_json cannot fail for `value` (every map key is text or an integer).
[[nodiscard]] bool json_writable(const Value& value) noexcept;
[[nodiscard]] CodecResult<void> write_json(const Value& value, JsonWriter& writer,
                                           MapOrder order = MapOrder::SortedKeys);
[[nodiscard]] CodecResult<std::string> to_json_string(const Value& value,
                                                      JsonStyle style = JsonStyle::Compact,
                                                      MapOrder order = MapOrder::SortedKeys);

}  // namespace halvo::codec
