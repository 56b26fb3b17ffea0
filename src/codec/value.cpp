/*
 * Converts between the buffered tree and CBOR or JSON, recursing once per nested container in both
 * directions. The read functions peek at the next item, pick the matching typed read from its head
 * or first character, and return the first error they meet. Nested calls share one reader, which
 * carries the position and the nesting budget from level to level. The write functions switch on
 * the kind instead; the CBOR one reports no error, while the JSON one can fail on a map key. The
 * remaining functions query, extend, compare or describe a tree.
 */
#include "codec/value.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/try.h"

namespace halvo::codec {

// Integers only: a Float gives nullopt even when it is whole, and so does an Unsigned of 2^63 or
// more, which the range test catches before the cast.
std::optional<std::int64_t> Value::to_i64() const noexcept {
  if (kind() == Kind::Signed) {
    return as_signed();
  }
  if (kind() == Kind::Unsigned && as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(as_unsigned());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::to_u64() const noexcept {
  // Signed needs no case here: its constructor is private and reached through Value::integer with
  // negative numbers only, so a Signed value never fits.
  if (kind() == Kind::Unsigned) {
    return as_unsigned();
  }
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* map = std::get_if<Map>(&v_);
  if (map == nullptr) {
    return nullptr;
  }
  // A linear scan in stored order. The result points into this map, so an insert() that
  // reallocates the entries leaves it dangling. With repeated keys the first wins here, whereas
  // write_json with sorted keys keeps the last.
  for (const auto& entry : *map) {
    if (const auto* k = entry.key.text_if(); k != nullptr && *k == key) {
      return &entry.value;
    }
  }
  return nullptr;
}

Value& Value::insert(Value key, Value value) {
  // as_map() uses std::get, so calling this on another kind throws std::bad_variant_access.
  // Repeated keys are not looked for.
  as_map().push_back(MapEntry{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value element) {
  as_seq().push_back(std::move(element));
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  // The variant compares the kind first, so Value(1) and Value(1.0) differ, as do none and unit.
  // Maps compare entry by entry in stored order: the same entries in another order are unequal.
  return a.v_ == b.v_;
}

Unexpected unexpected_of(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::None:
      return Unexpected::of(Unexpected::Kind::Option);
    case K::Unit:
      return Unexpected::of(Unexpected::Kind::Unit);
    case K::Bool:
      return Unexpected::boolean(value.as_bool());
    case K::Unsigned:
      return Unexpected::unsigned_int(value.as_unsigned());
    case K::Signed:
      return Unexpected::signed_int(value.as_signed());
    case K::Float:
      return Unexpected::floating(value.as_float());
    case K::Text:
      return Unexpected::str(value.as_text());
    case K::Bytes:
      return Unexpected::of(Unexpected::Kind::Bytes);
    case K::Seq:
      return Unexpected::of(Unexpected::Kind::Seq);
    case K::Map:
      return Unexpected::of(Unexpected::Kind::Map);
  }
  return Unexpected::of(Unexpected::Kind::Unit);
}

// ---- CBOR ----

namespace {

// Called while the item's head has only been peeked at, so the reader still stands at the item
// when its offset is taken.
CodecError unsupported(const CborReader& reader, std::uint8_t initial) {
  return {CodecErrorKind::Unsupported,
          fmt::format("unsupported item: initial byte 0x{:02x} at offset {}", initial,
                      reader.offset())};
}

}  // namespace

CodecResult<Value> read_value(CborReader& reader) {
  // Only peeked, not consumed: the typed reads below parse the head again themselves.
  HALVO_TRY_ASSIGN(auto h, reader.peek_head("an item"));
  switch (h.major) {
    case cbor::kUnsigned: {
      HALVO_TRY_ASSIGN(auto v, reader.read_u64());
      return Value(v);
    }
    case cbor::kNegative: {
      HALVO_TRY_ASSIGN(auto v, reader.read_i64());
      return Value::integer(v);
    }
    case cbor::kBytes: {
      core::Bytes out;
      HALVO_TRY(reader.read_bytes(out));
      return Value(std::move(out));
    }
    case cbor::kText: {
      std::string scratch;
      HALVO_TRY_ASSIGN(auto t, reader.read_text(scratch));
      // The view may refer to `scratch`, which ends with this block, so the Value takes its own
      // copy.
      return Value(std::string(t));
    }
    case cbor::kArray: {
      HALVO_TRY_ASSIGN(auto n, reader.read_array_header());
      // The guard lives until the end of the case, so nested read_value calls run while this level
      // is held. take() comes before the loop so that an exhausted budget stops the recursion
      // here.
      BudgetGuard level(reader);
      HALVO_TRY(level.take());
      Value::Seq seq;
      // Reserve no more than the input could hold: a declared count is only a loop bound.
      if (n) {
        seq.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, reader.rest().size())));
      }
      for (;;) {
        // `n` is empty when the array declares no count (CBOR's indefinite length), so has_next
        // decides the end in both forms.
        HALVO_TRY_ASSIGN(auto more, reader.has_next(n));
        if (!more) {
          break;
        }
        HALVO_TRY_ASSIGN(auto element, read_value(reader));
        seq.push_back(std::move(element));
      }
      return Value(std::move(seq));
    }
    case cbor::kMap: {
      HALVO_TRY_ASSIGN(auto n, reader.read_map_header());
      BudgetGuard level(reader);
      HALVO_TRY(level.take());
      Value::Map map;
      if (n) {
        // An entry takes at least two bytes, one for the key and one for the value, hence the
        // half: with 10 bytes left, a declared count of 1000000 reserves 5 entries.
        map.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*n, reader.rest().size() / 2)));
      }
      for (;;) {
        HALVO_TRY_ASSIGN(auto more, reader.has_next(n));
        if (!more) {
          break;
        }
        // Keys go through the full reader, so a key may be of any kind this function can read,
        // even a map. Such a tree can be written back as CBOR, but write_json refuses it.
        HALVO_TRY_ASSIGN(auto key, read_value(reader));
        HALVO_TRY_ASSIGN(auto value, read_value(reader));
        map.push_back(MapEntry{std::move(key), std::move(value)});
      }
      return Value(std::move(map));
    }
    case cbor::kTag:
      return codec_fail(reader.type_mismatch(h.initial, "an untagged item"));
    default:
      break;
  }
  // Major type 7.
  switch (h.initial) {
    case cbor::kFalse:
    case cbor::kTrue:
      // value() is called without a check because the case labels admit only the two boolean
      // bytes.
      return Value(reader.read_bool().value());
    case cbor::kNull:
    case cbor::kUndefined:
      (void)reader.read_null_or_undefined();
      return Value::none();
    case cbor::kFloat32: {
      (void)reader.read_head();
      // The peeked head already holds the float's raw bits in `argument`; read_head() only moves
      // past them. Widening to double is exact: 0x3F800000 gives 1.0.
      auto bits = static_cast<std::uint32_t>(h.argument);
      return Value(static_cast<double>(std::bit_cast<float>(bits)));
    }
    case cbor::kFloat64: {
      (void)reader.read_head();
      return Value(std::bit_cast<double>(h.argument));
    }
    default:
      return codec_fail(unsupported(reader, h.initial));
  }
}

CodecResult<Value> parse_cbor_value(core::ByteView bytes) {
  CborReader reader(bytes);
  return read_value(reader);
}

void write_cbor(const Value& value, CborWriter& writer) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::None:
    // Both kinds become null, so a unit written here reads back from CBOR as none.
    case K::Unit:
      writer.write_null();
      return;
    case K::Bool:
      writer.write_bool(value.as_bool());
      return;
    case K::Unsigned:
      writer.write_uint(value.as_unsigned());
      return;
    case K::Signed:
      writer.write_int(value.as_signed());
      return;
    case K::Float:
      writer.write_f64(value.as_float());
      return;
    case K::Text:
      writer.write_text(value.as_text());
      return;
    case K::Bytes:
      writer.write_bytes(value.as_bytes());
      return;
    case K::Seq:
      // The header announces the count, so exactly that many elements must follow it; the map case
      // below does the same with key and value pairs.
      writer.begin_array(value.as_seq().size());
      for (const auto& e : value.as_seq()) {
        write_cbor(e, writer);
      }
      return;
    case K::Map:
      writer.begin_map(value.as_map().size());
      for (const auto& e : value.as_map()) {
        write_cbor(e.key, writer);
        write_cbor(e.value, writer);
      }
      return;
  }
}

// ---- JSON ----

CodecResult<Value> read_value(JsonReader& reader) {
  // The character stays in place for the typed reads. A negative result means the end of input and
  // reaches the EOF error at the bottom.
  int c = reader.peek();
  switch (c) {
    case '{': {
      HALVO_TRY(reader.begin_object("any value"));
      Value::Map map;
      for (;;) {
        HALVO_TRY_ASSIGN(auto key, reader.next_key());
        // An empty result marks the end of the object; a member named "" still yields a key.
        if (!key) {
          break;
        }
        Value k{std::string(*key)};  // copied: the view may point into the reader's scratch
        HALVO_TRY_ASSIGN(auto v, read_value(reader));
        map.push_back(MapEntry{std::move(k), std::move(v)});
      }
      HALVO_TRY(reader.end_object());
      return Value(std::move(map));
    }
    case '[': {
      HALVO_TRY(reader.begin_array("any value"));
      Value::Seq seq;
      for (;;) {
        HALVO_TRY_ASSIGN(auto more, reader.next_element());
        if (!more) {
          break;
        }
        HALVO_TRY_ASSIGN(auto v, read_value(reader));
        seq.push_back(std::move(v));
      }
      HALVO_TRY(reader.end_array());
      return Value(std::move(seq));
    }
    case '"': {
      HALVO_TRY_ASSIGN(auto s, reader.read_string());
      return Value(std::string(s));
    }
    case 't':
    case 'f': {
      HALVO_TRY_ASSIGN(auto b, reader.read_bool());
      return Value(b);
    }
    case 'n': {
      HALVO_TRY(reader.read_null());
      return Value::unit();
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    HALVO_TRY_ASSIGN(auto n, reader.read_number("any value"));
    switch (n.kind) {
      case JsonReader::Number::Kind::Unsigned:
        return Value(n.u);
      // Value::integer keeps the rule that Signed holds only negative numbers.
      case JsonReader::Number::Kind::Signed:
        return Value::integer(n.i);
      case JsonReader::Number::Kind::Float:
        return Value(n.f);
    }
  }
  if (c < 0) {
    return codec_fail(reader.peek_syntax("EOF while parsing a value"));
  }
  return codec_fail(reader.peek_syntax("expected value"));
}

CodecResult<Value> parse_json_value(std::string_view text) {
  JsonReader reader(text);
  HALVO_TRY_ASSIGN(auto v, read_value(reader));
  HALVO_TRY(reader.finish());
  return v;
}

namespace {

// Integer keys become decimal text, so the keys 1 and "1" give the same member name; in stored
// order both are written.
CodecResult<void> write_json_key(const Value& key, JsonWriter& writer) {
  switch (key.kind()) {
    case Value::Kind::Text:
      writer.key(key.as_text());
      return {};
    case Value::Kind::Unsigned:
      writer.key(std::to_string(key.as_unsigned()));
      return {};
    case Value::Kind::Signed:
      writer.key(std::to_string(key.as_signed()));
      return {};
    default:
      return codec_fail(CodecErrorKind::Message, "key must be a string");
  }
}

}  // namespace

// The key test has to accept the same kinds as write_json_key and the sorted branch of write_json;
// change them together. Keys need no recursion, since the accepted kinds have no children.
bool json_writable(const Value& value) noexcept {
  if (value.is_seq()) {
    for (const auto& e : value.as_seq()) {
      if (!json_writable(e)) {
        return false;
      }
    }
  } else if (value.is_map()) {
    for (const auto& e : value.as_map()) {
      if ((!e.key.is_text() && !e.key.is_integer()) || !json_writable(e.value)) {
        return false;
      }
    }
  }
  return true;
}

// Output goes to the writer as the tree is walked, so a bad key deep inside leaves an unfinished
// document behind. Callers that cannot discard it can ask json_writable first.
CodecResult<void> write_json(const Value& value, JsonWriter& writer, MapOrder order) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::None:
    case K::Unit:
      writer.write_null();
      return {};
    case K::Bool:
      writer.write_bool(value.as_bool());
      return {};
    case K::Unsigned:
      writer.write_uint(value.as_unsigned());
      return {};
    case K::Signed:
      writer.write_int(value.as_signed());
      return {};
    case K::Float:
      writer.write_double(value.as_float());
      return {};
    case K::Text:
      writer.write_string(value.as_text());
      return {};
    case K::Bytes:
      writer.write_byte_array(value.as_bytes());
      return {};
    case K::Seq:
      writer.begin_array();
      for (const auto& e : value.as_seq()) {
        HALVO_TRY(write_json(e, writer, order));
      }
      writer.end_array();
      return {};
    case K::Map:
      break;
  }
  const auto& map = value.as_map();
  writer.begin_object();
  if (order == MapOrder::AsStored) {
    for (const auto& e : map) {
      HALVO_TRY(write_json_key(e.key, writer));
      HALVO_TRY(write_json(e.value, writer, order));
    }
    writer.end_object();
    return {};
  }
  // Bytewise key order; of repeated keys the last one counts, as in a keyed map.
  std::vector<std::pair<std::string, const Value*>> sorted;
  // Only the key texts are copied; the values are pointed to, which holds because `value` is const
  // and outlives this call.
  sorted.reserve(map.size());
  for (const auto& e : map) {
    std::string k;
    switch (e.key.kind()) {
      case K::Text:
        k = e.key.as_text();
        break;
      case K::Unsigned:
        k = std::to_string(e.key.as_unsigned());
        break;
      case K::Signed:
        k = std::to_string(e.key.as_signed());
        break;
      default:
        // The keys are converted before the first member is written, so this failure leaves just
        // the opening brace of this map.
        return codec_fail(CodecErrorKind::Message, "key must be a string");
    }
    sorted.emplace_back(std::move(k), &e.value);
  }
  // The sort must be stable: equal keys stay in stored order, which puts the latest entry at the
  // end of its run. Integer keys compare as text, so 10 comes before 9.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // For a:1, b:2, a:3 the sorted list is a:1, a:3, b:2; the first is skipped, giving
    // {"a":3,"b":2}.
    if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) {
      continue;  // a later entry of the same key follows
    }
    writer.key(sorted[i].first);
    HALVO_TRY(write_json(*sorted[i].second, writer, order));
  }
  writer.end_object();
  return {};
}

CodecResult<std::string> to_json_string(const Value& value, JsonStyle style, MapOrder order) {
  std::string out;
  JsonWriter writer(out, style);
  // On failure only the error is returned, and the partial text is dropped with `out`.
  HALVO_TRY(write_json(value, writer, order));
  return out;
}

}  // namespace halvo::codec
