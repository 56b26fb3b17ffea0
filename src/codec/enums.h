// Enumerations of body-less values, written as their names.
//
// Specialise EnumNames for an enum whose values are 0, 1, ... in declaration order:
//   template <> struct codec::EnumNames<MailboxItemClass> {
//     static constexpr std::string_view type_name = "MailboxItemClass";
//     static constexpr std::array<std::string_view, 2> names{"signal", "message"};
//   };
// Then Codec<MailboxItemClass> writes the name as a CBOR text or JSON string and reads:
//   CBOR: the name as text, or a one-entry map (0xA1) from the name to null or undefined.
//   JSON: the name as a string, or a one-member object {"name": null}; any other value fails
//         with "expected value".
//   Buffered value: the name as text; or a one-entry map whose key is the name (text or bytes)
//         or the value's index, and whose value is unit or an empty map. Texts: "unknown variant
//         `x`, expected ...", "invalid value: integer `n`, expected variant index 0 <= i < N",
//         "invalid type: ..., expected variant identifier", "invalid value: map, expected map
//         with a single key", "invalid type: ..., expected unit", "invalid type: ..., expected
//         string or map".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/codec_traits.h"
#include "core/try.h"

namespace halvo::codec {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
  EnumNames<E>::type_name;
};

namespace detail {

// Looks a variant name up; unknown names fail with the unknown-variant text.
CodecResult<std::size_t> find_variant(std::string_view name,
                                      std::span<const std::string_view> names);
// A variant named by a buffered value: text, bytes or an unsigned index.
CodecResult<std::size_t> variant_from_value(const Value& key,
                                            std::span<const std::string_view> names);
// The variant of a body-less enumeration read from a buffered value.
CodecResult<std::size_t> unit_enum_from_value(const Value& v,
                                              std::span<const std::string_view> names);
CodecResult<std::size_t> unit_enum_from_cbor(CborReader& r,
                                             std::span<const std::string_view> names);
CodecResult<std::size_t> unit_enum_from_json(JsonReader& r,
                                             std::span<const std::string_view> names);

}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
  static constexpr std::string_view expecting = EnumNames<E>::type_name;
  static std::span<const std::string_view> names() { return EnumNames<E>::names; }
  static CodecResult<void> read_cbor(CborReader& r, E& out) {
    HALVO_TRY_ASSIGN(auto i, detail::unit_enum_from_cbor(r, names()));
    out = static_cast<E>(i);
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, E& out) {
    HALVO_TRY_ASSIGN(auto i, detail::unit_enum_from_json(r, names()));
    out = static_cast<E>(i);
    return {};
  }
  static CodecResult<void> read_value(const Value& v, E& out) {
    HALVO_TRY_ASSIGN(auto i, detail::unit_enum_from_value(v, names()));
    out = static_cast<E>(i);
    return {};
  }
  static std::string_view name_of(E e) { return EnumNames<E>::names[static_cast<std::size_t>(e)]; }
  static void write_cbor(CborWriter& w, E e) { w.write_text(name_of(e)); }
  static void write_json(JsonWriter& w, E e) { w.write_string(name_of(e)); }
};

}  // namespace halvo::codec
