// Member tables: a record declares its members once and is read and written in every form.
//
// A record is a plain struct with a static codec_table() returning its RecordTable:
//
//   struct DirectResponse {
//     std::string message_id;
//     std::string status;
//     std::optional<std::string> reason;
//     bool supports_transfer_control = false;
//     static const codec::RecordTable<DirectResponse>& codec_table();
//   };
//   const codec::RecordTable<DirectResponse>& DirectResponse::codec_table() {
//     static const codec::RecordTable<DirectResponse> table{"DirectResponse", {
//         codec::field<&DirectResponse::message_id>("message_id"),
//         codec::field<&DirectResponse::status>("status"),
//         codec::field<&DirectResponse::reason>("reason"),  // optional: written as null
//         codec::field<&DirectResponse::supports_transfer_control>("supports_transfer_control",
//                                                                  codec::kDefault)}};
//     return table;
//   }
//
// Member flags:
//   (none)      required. Exception: a std::optional member that is absent from a map or object
//               is empty (null and absent are alike); in the positional array form it is still
//               required unless it also has kDefault.
//   kDefault    when absent (or past the end of an array form) the member keeps the value the
//               default-constructed record gives it.
//   kOmitCbor   an empty optional member is left out of the CBOR map (and not counted).
//   kOmitJson   an empty optional member is left out of the JSON object.
//   kOmit       both. Without these an empty optional member is written as null.
// field<&R::m, MyCodec>(...) uses MyCodec's static functions instead of Codec<M> (codec_traits.h).
//
// Reading (the record is built completely or not at all; the target is default-constructed):
//   CBOR: one level of the nesting budget for the record; a map, definite or indefinite (an array
//     is a type mismatch); keys are texts compared byte for byte; unknown keys are skipped whole
//     (or refused with "unknown field" when the table says deny_unknown); a member given twice
//     fails with "duplicate field `m`", also when the first was null; after the map the first
//     missing required member in declaration order fails with "missing field `m`". Input after
//     the map is left unread.
//   JSON: an object (same rules) or an array of the members in declaration order: a missing
//     required element fails with "invalid length i, expected struct R with N elements", an extra
//     element with "trailing characters". Any other value: "invalid type: ..., expected struct R".
//     Errors carry the position.
//   Buffered value: a map whose keys are texts, byte strings holding a name, or unsigned member
//     indexes (an index past the last member is unknown); other keys fail expecting "field
//     identifier"; or a sequence by position; extra elements fail with "invalid length n,
//     expected N elements in sequence". No position.
// Writing: CBOR map / JSON object of the members in declaration order (shortest heads, compact or
//   pretty JSON as the writer says); write_kind_tagged_* put "kind" first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/codec_traits.h"
#include "core/try.h"

namespace halvo::codec {

enum MemberFlags : std::uint8_t {
  kRequired = 0,
  kDefault = 1,
  kOmitCbor = 2,
  kOmitJson = 4,
  kOmit = kOmitCbor | kOmitJson,
};

template <class R>
struct Member {
  std::string_view name;
  std::uint8_t flags = 0;
  bool optional = false;  // a std::optional member: null reads as empty, absent from a map is empty
  CodecResult<void> (*read_cbor)(CborReader&, R&) = nullptr;
  CodecResult<void> (*read_json)(JsonReader&, R&) = nullptr;
  CodecResult<void> (*read_value)(const Value&, R&) = nullptr;
  void (*write_cbor)(CborWriter&, const R&) = nullptr;
  void (*write_json)(JsonWriter&, const R&) = nullptr;
  bool (*is_empty)(const R&) = nullptr;  // for optional members

  [[nodiscard]] bool may_be_absent() const noexcept { return optional || (flags & kDefault); }
};

namespace detail {

template <class P>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Type = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// One member: its name, flags and, optionally, the codec of its value.
template <auto P, class C = Codec<typename detail::MemberPointer<decltype(P)>::Type>>
Member<typename detail::MemberPointer<decltype(P)>::Record> field(std::string_view name,
                                                                  std::uint8_t flags = kRequired) {
  using R = typename detail::MemberPointer<decltype(P)>::Record;
  using M = typename detail::MemberPointer<decltype(P)>::Type;
  Member<R> m;
  m.name = name;
  m.flags = flags;
  m.optional = detail::IsOptional<M>::value;
  m.read_cbor = [](CborReader& r, R& rec) { return C::read_cbor(r, rec.*P); };
  m.read_json = [](JsonReader& r, R& rec) { return C::read_json(r, rec.*P); };
  m.read_value = [](const Value& v, R& rec) { return C::read_value(v, rec.*P); };
  m.write_cbor = [](CborWriter& w, const R& rec) { C::write_cbor(w, rec.*P); };
  m.write_json = [](JsonWriter& w, const R& rec) { C::write_json(w, rec.*P); };
  if constexpr (detail::IsOptional<M>::value) {
    m.is_empty = [](const R& rec) { return !(rec.*P).has_value(); };
  }
  return m;
}

// The member list of a record type and the texts its errors use.
template <class R>
class RecordTable {
 public:
  // `name` is the record's type name ("DirectRequest"); the expectation text is "struct " and
  // the name unless `expecting` gives another ("struct variant ProfileCardRequest::Push").
  RecordTable(std::string_view name, std::initializer_list<Member<R>> members,
              std::string expecting = {})
      : name_(name), members_(members) {
    expecting_ = expecting.empty() ? "struct " + std::string(name) : std::move(expecting);
    with_count_ = expecting_ + " with " + std::to_string(members_.size()) +
                  (members_.size() == 1 ? " element" : " elements");
    in_sequence_ = elements_in_sequence(members_.size());
    for (const auto& m : members_) {
      names_.push_back(m.name);
    }
  }

  // Refuse unknown member names with "unknown field `x`, expected ..." instead of skipping them.
  RecordTable& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  [[nodiscard]] const std::string& expecting() const noexcept { return expecting_; }
  [[nodiscard]] const std::vector<Member<R>>& members() const noexcept { return members_; }
  [[nodiscard]] std::span<const std::string_view> names() const noexcept { return names_; }
  [[nodiscard]] bool denies_unknown() const noexcept { return deny_unknown_; }
  // "struct R with N elements" and "N elements in sequence".
  [[nodiscard]] const std::string& expecting_with_count() const noexcept { return with_count_; }
  [[nodiscard]] const std::string& expecting_in_sequence() const noexcept { return in_sequence_; }

  // The position of the member named `key` (exact bytes), or -1.
  [[nodiscard]] int find(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].size() == key.size() && names_[i] == key) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  std::string_view name_;
  std::vector<Member<R>> members_;
  std::vector<std::string_view> names_;
  std::string expecting_;
  std::string with_count_;
  std::string in_sequence_;
  bool deny_unknown_ = false;
};

template <class R>
concept Record = requires {
  { R::codec_table() } -> std::same_as<const RecordTable<R>&>;
};

namespace detail {

// Members seen so far in one map or object.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) : bits_(n, false) {}
  [[nodiscard]] bool test(std::size_t i) const { return bits_[i]; }
  void set(std::size_t i) { bits_[i] = true; }

 private:
  std::vector<bool> bits_;
};

template <class R>
CodecResult<void> check_missing(const RecordTable<R>& table, const SeenSet& seen) {
  const auto& members = table.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen.test(i) && !members[i].may_be_absent()) {
      return codec_fail(missing_field(members[i].name));
    }
  }
  return {};
}

}  // namespace detail

// ---- reading ----

template <Record R>
CodecResult<void> read_record_cbor(CborReader& r, R& out) {
  const RecordTable<R>& table = R::codec_table();
  BudgetGuard level(r);
  HALVO_TRY(level.take());
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  detail::SeenSet seen(table.members().size());
  std::string scratch;
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, r.read_text(scratch));
    int i = table.find(key);
    if (i < 0) {
      if (table.denies_unknown()) {
        return codec_fail(unknown_field(key, table.names()));
      }
      HALVO_TRY(r.skip());
      continue;
    }
    const auto& m = table.members()[static_cast<std::size_t>(i)];
    if (seen.test(static_cast<std::size_t>(i))) {
      return codec_fail(duplicate_field(m.name));
    }
    seen.set(static_cast<std::size_t>(i));
    HALVO_TRY(m.read_cbor(r, out));
  }
  return detail::check_missing(table, seen);
}

template <Record R>
CodecResult<void> read_record_json(JsonReader& r, R& out) {
  const RecordTable<R>& table = R::codec_table();
  const auto& members = table.members();
  if (r.peek() == '[') {
    HALVO_TRY(r.begin_array(table.expecting()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      HALVO_TRY_ASSIGN(auto more, r.next_element());
      if (!more) {
        if (members[i].flags & kDefault) {
          continue;
        }
        // The error is placed after the closing bracket, as after a complete array.
        CodecError short_array = invalid_length(i, table.expecting_with_count());
        HALVO_TRY(r.end_array());
        return codec_fail(r.positioned(std::move(short_array)));
      }
      HALVO_TRY(members[i].read_json(r, out));
    }
    return r.end_array();
  }
  HALVO_TRY(r.begin_object(table.expecting()));
  detail::SeenSet seen(members.size());
  for (;;) {
    HALVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) {
      break;
    }
    int i = table.find(*key);
    if (i < 0) {
      if (table.denies_unknown()) {
        return codec_fail(r.positioned(unknown_field(*key, table.names())));
      }
      HALVO_TRY(r.skip_value());
      continue;
    }
    const auto& m = members[static_cast<std::size_t>(i)];
    if (seen.test(static_cast<std::size_t>(i))) {
      return codec_fail(r.positioned(duplicate_field(m.name)));
    }
    seen.set(static_cast<std::size_t>(i));
    HALVO_TRY(m.read_json(r, out));
  }
  HALVO_TRY(r.end_object());
  HALVO_TRY_MAP(detail::check_missing(table, seen), positioned_at(r));
  return {};
}

template <Record R>
CodecResult<void> read_record_value(const Value& v, R& out) {
  const RecordTable<R>& table = R::codec_table();
  const auto& members = table.members();
  if (v.is_seq()) {
    const auto& seq = v.as_seq();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i >= seq.size()) {
        if (members[i].flags & kDefault) {
          continue;
        }
        return codec_fail(invalid_length(i, table.expecting_with_count()));
      }
      HALVO_TRY(members[i].read_value(seq[i], out));
    }
    if (seq.size() > members.size()) {
      return codec_fail(invalid_length(seq.size(), table.expecting_in_sequence()));
    }
    return {};
  }
  if (!v.is_map()) {
    return codec_fail(invalid_type(unexpected_of(v), table.expecting()));
  }
  detail::SeenSet seen(members.size());
  for (const auto& entry : v.as_map()) {
    int i = -1;
    std::string_view name;
    switch (entry.key.kind()) {
      case Value::Kind::Text:
        name = entry.key.as_text();
        i = table.find(name);
        break;
      case Value::Kind::Bytes:
        name = std::string_view(reinterpret_cast<const char*>(entry.key.as_bytes().data()),
                                entry.key.as_bytes().size());
        i = table.find(name);
        break;
      case Value::Kind::Unsigned:
        if (entry.key.as_unsigned() < members.size()) {
          i = static_cast<int>(entry.key.as_unsigned());
        } else if (table.denies_unknown()) {
          return codec_fail(invalid_value(
              unexpected_of(entry.key), "field index 0 <= i < " + std::to_string(members.size())));
        } else {
          continue;
        }
        break;
      default:
        return codec_fail(invalid_type(unexpected_of(entry.key), "field identifier"));
    }
    if (i < 0) {
      if (table.denies_unknown()) {
        return codec_fail(unknown_field(name, table.names()));
      }
      continue;
    }
    const auto& m = members[static_cast<std::size_t>(i)];
    if (seen.test(static_cast<std::size_t>(i))) {
      return codec_fail(duplicate_field(m.name));
    }
    seen.set(static_cast<std::size_t>(i));
    HALVO_TRY(m.read_value(entry.value, out));
  }
  return detail::check_missing(table, seen);
}

// ---- writing ----

namespace detail {

template <class R>
bool omitted(const Member<R>& m, const R& rec, std::uint8_t flag) {
  return (m.flags & flag) && m.is_empty != nullptr && m.is_empty(rec);
}

}  // namespace detail

// The members of `rec` as a CBOR map; with `kind`, an entry "kind": kind comes first.
template <Record R>
void write_record_cbor(CborWriter& w, const R& rec, std::string_view kind = {}) {
  const auto& members = R::codec_table().members();
  std::uint64_t count = kind.empty() ? 0 : 1;
  for (const auto& m : members) {
    count += detail::omitted(m, rec, kOmitCbor) ? 0 : 1;
  }
  w.begin_map(count);
  if (!kind.empty()) {
    w.write_text("kind");
    w.write_text(kind);
  }
  for (const auto& m : members) {
    if (detail::omitted(m, rec, kOmitCbor)) {
      continue;
    }
    w.write_text(m.name);
    m.write_cbor(w, rec);
  }
}

// The members of `rec` as a JSON object; with `kind`, a member "kind": kind comes first.
template <Record R>
void write_record_json(JsonWriter& w, const R& rec, std::string_view kind = {}) {
  w.begin_object();
  if (!kind.empty()) {
    w.key("kind");
    w.write_string(kind);
  }
  for (const auto& m : R::codec_table().members()) {
    if (detail::omitted(m, rec, kOmitJson)) {
      continue;
    }
    w.key(m.name);
    m.write_json(w, rec);
  }
  w.end_object();
}

template <Record R>
struct Codec<R> {
  static const std::string& expecting_text() { return R::codec_table().expecting(); }
  static CodecResult<void> read_cbor(CborReader& r, R& out) { return read_record_cbor(r, out); }
  static CodecResult<void> read_json(JsonReader& r, R& out) { return read_record_json(r, out); }
  static CodecResult<void> read_value(const Value& v, R& out) { return read_record_value(v, out); }
  static void write_cbor(CborWriter& w, const R& v) { write_record_cbor(w, v); }
  static void write_json(JsonWriter& w, const R& v) { write_record_json(w, v); }
};

// ---- entry points for any type with a Codec ----

// One item from the start of `bytes`; bytes after it are ignored.
template <class T>
CodecResult<T> from_cbor(core::ByteView bytes, std::uint32_t budget = kDefaultBudget) {
  CborReader r(bytes, budget);
  T out{};
  HALVO_TRY(Codec<T>::read_cbor(r, out));
  return out;
}

// A whole JSON document: nesting allowance 128, only whitespace after the value.
template <class T>
CodecResult<T> from_json(std::string_view text) {
  JsonReader r(text);
  T out{};
  HALVO_TRY(Codec<T>::read_json(r, out));
  HALVO_TRY(r.finish());
  return out;
}

template <class T>
CodecResult<T> from_value(const Value& value) {
  T out{};
  HALVO_TRY(Codec<T>::read_value(value, out));
  return out;
}

// Reads one item at the reader's position.
template <class T>
CodecResult<T> read(CborReader& r) {
  T out{};
  HALVO_TRY(Codec<T>::read_cbor(r, out));
  return out;
}
template <class T>
CodecResult<T> read(JsonReader& r) {
  T out{};
  HALVO_TRY(Codec<T>::read_json(r, out));
  return out;
}

template <class T>
void append_cbor(const T& value, core::Bytes& out) {
  CborWriter w(out);
  Codec<T>::write_cbor(w, value);
}
template <class T>
core::Bytes to_cbor(const T& value) {
  core::Bytes out;
  append_cbor(value, out);
  return out;
}
template <class T>
void append_json(const T& value, std::string& out, JsonStyle style = JsonStyle::Compact) {
  JsonWriter w(out, style);
  Codec<T>::write_json(w, value);
}
template <class T>
std::string to_json(const T& value, JsonStyle style = JsonStyle::Compact) {
  std::string out;
  append_json(value, out, style);
  return out;
}

}  // namespace halvo::codec
