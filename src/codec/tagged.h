// Sum types: externally tagged ({"Variant": {...}}) and tagged by a "kind" member.
//
// Tag finding for "kind"-tagged records (the whole value is buffered first):
//   find_kind_tag(reader or value, type_name, names) -> {variant index, buffered body}
//   - a map: "kind" may stand anywhere; its value is text naming a variant ("unknown variant
//     ..."; not text: "invalid type: ..., expected variant identifier"; from an already buffered
//     value bytes and unsigned indexes name variants too); every other entry is buffered in input
//     order; a second "kind" fails with "duplicate field `kind`", none with "missing field
//     `kind`";
//   - a sequence: the first element is the tag, the rest the body; empty: "missing field `kind`";
//   - anything else: "invalid type: ..., expected internally tagged enum <type_name>".
//   JSON errors carry the position; errors from the buffered body do not.
//   read_unit_variant_body(body): a body-less variant accepts any map and an empty sequence;
//   otherwise "invalid length n, expected 0 elements in sequence".
//
// std::variant sums: specialise SumTraits for std::variant<A, B, ...> whose alternatives are
// records (a record without members is a body-less variant):
//   template <> struct codec::SumTraits<DeviceSyncRequest> {
//     static constexpr std::string_view type_name = "DeviceSyncRequest";
//     static constexpr std::array<std::string_view, 2> names{"Pull", "Push"};
//     static constexpr SumTagging tagging = SumTagging::External;
//   };
// External: CBOR 0xA1, the name, then the variant's map (a bare name text followed by the map is
// read too; a body-less variant is the bare name); JSON {"Name": {...}} or "Name" for body-less
// variants; buffered: a one-entry map or a text. Kind: the variant's members with "kind" first.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "codec/enums.h"
#include "codec/members.h"
#include "core/try.h"

namespace halvo::codec {

struct TaggedBody {
  std::size_t variant = 0;
  Value body;  // a map of the other members, or a sequence of the elements after the tag
};

[[nodiscard]] CodecResult<TaggedBody> find_kind_tag(JsonReader& reader, std::string_view type_name,
                                                    std::span<const std::string_view> names);
[[nodiscard]] CodecResult<TaggedBody> find_kind_tag(CborReader& reader, std::string_view type_name,
                                                    std::span<const std::string_view> names);
[[nodiscard]] CodecResult<TaggedBody> find_kind_tag(const Value& value, std::string_view type_name,
                                                    std::span<const std::string_view> names);
[[nodiscard]] CodecResult<void> read_unit_variant_body(const Value& body);

// Reads the variant name of an externally tagged CBOR sum: a text left in place, or 0xA1 then
// the name; anything else is a type mismatch naming a sum type. Sets `map_form`.
[[nodiscard]] CodecResult<std::size_t> read_external_tag_cbor(
    CborReader& reader, std::span<const std::string_view> names, bool& map_form);

enum class SumTagging : std::uint8_t { External, Kind };

template <class V>
struct SumTraits;

namespace detail {

template <class V>
concept TaggedSum = requires {
  SumTraits<V>::names;
  SumTraits<V>::tagging;
  SumTraits<V>::type_name;
};

template <class V, std::size_t I = 0>
CodecResult<V> read_alternative_value(std::size_t index, const Value& body) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      A alt{};
      if (A::codec_table().members().empty() && !body.is_map()) {
        HALVO_TRY(read_unit_variant_body(body));
      } else {
        HALVO_TRY(read_record_value(body, alt));
      }
      return V(std::in_place_index<I>, std::move(alt));
    }
    return read_alternative_value<V, I + 1>(index, body);
  } else {
    return codec_fail(CodecErrorKind::Message, "variant index out of range");
  }
}

template <class V, std::size_t I = 0>
CodecResult<V> read_alternative_cbor(std::size_t index, CborReader& r, bool has_body) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      A alt{};
      if (A::codec_table().members().empty()) {
        if (has_body) {
          // {"Name": null} or {"Name": {...}} for a body-less variant.
          HALVO_TRY_ASSIGN(auto null, r.read_null_or_undefined());
          if (!null) {
            HALVO_TRY(read_record_cbor(r, alt));
          }
        }
      } else {
        HALVO_TRY(read_record_cbor(r, alt));
      }
      return V(std::in_place_index<I>, std::move(alt));
    }
    return read_alternative_cbor<V, I + 1>(index, r, has_body);
  } else {
    return codec_fail(CodecErrorKind::Message, "variant index out of range");
  }
}

template <class V, std::size_t I = 0>
CodecResult<V> read_alternative_json(std::size_t index, JsonReader& r, bool has_body) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      A alt{};
      bool unit = A::codec_table().members().empty();
      if (!has_body) {
        if (!unit) {
          return codec_fail(r.positioned(
              invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "struct variant")));
        }
      } else if (unit) {
        HALVO_TRY_ASSIGN(auto null, r.read_null());
        if (!null) {
          return codec_fail(r.invalid_type_here("unit"));
        }
      } else {
        HALVO_TRY(read_record_json(r, alt));
      }
      return V(std::in_place_index<I>, std::move(alt));
    }
    return read_alternative_json<V, I + 1>(index, r, has_body);
  } else {
    return codec_fail(CodecErrorKind::Message, "variant index out of range");
  }
}

}  // namespace detail

template <detail::TaggedSum V>
struct Codec<V> {
  using Traits = SumTraits<V>;
  static constexpr bool kExternal = Traits::tagging == SumTagging::External;
  static std::span<const std::string_view> names() { return Traits::names; }

  static CodecResult<void> read_value(const Value& v, V& out) {
    if constexpr (kExternal) {
      if (v.is_text()) {
        HALVO_TRY_ASSIGN(auto i, detail::find_variant(v.as_text(), names()));
        return assign(detail::read_alternative_value<V>(i, Value::unit()), out);
      }
      if (!v.is_map()) {
        return codec_fail(invalid_type(unexpected_of(v), "string or map"));
      }
      if (v.as_map().size() != 1) {
        return codec_fail(invalid_value(unexpected_of(v), "map with a single key"));
      }
      HALVO_TRY_ASSIGN(auto i, detail::variant_from_value(v.as_map()[0].key, names()));
      return assign(detail::read_alternative_value<V>(i, v.as_map()[0].value), out);
    } else {
      HALVO_TRY_ASSIGN(auto tagged, find_kind_tag(v, Traits::type_name, names()));
      return assign(detail::read_alternative_value<V>(tagged.variant, tagged.body), out);
    }
  }

  static CodecResult<void> read_cbor(CborReader& r, V& out) {
    if constexpr (kExternal) {
      BudgetGuard level(r);
      HALVO_TRY(level.take());
      bool map_form = false;
      HALVO_TRY_ASSIGN(auto i, read_external_tag_cbor(r, names(), map_form));
      return assign(detail::read_alternative_cbor<V>(i, r, map_form), out);
    } else {
      HALVO_TRY_ASSIGN(auto tagged, find_kind_tag(r, Traits::type_name, names()));
      return assign(detail::read_alternative_value<V>(tagged.variant, tagged.body), out);
    }
  }

  static CodecResult<void> read_json(JsonReader& r, V& out) {
    if constexpr (kExternal) {
      int c = r.peek();
      if (c < 0) {
        return codec_fail(r.peek_syntax("EOF while parsing a value"));
      }
      if (c == '"') {
        HALVO_TRY_ASSIGN(auto s, r.read_string());
        HALVO_TRY_ASSIGN_MAP(auto i, detail::find_variant(s, names()), positioned_at(r));
        return assign(detail::read_alternative_json<V>(i, r, false), out);
      }
      if (c != '{') {
        return codec_fail(r.peek_syntax("expected value"));
      }
      HALVO_TRY(r.begin_object("enum"));
      HALVO_TRY_ASSIGN(auto key, r.next_key());
      if (!key) {
        return codec_fail(r.peek_syntax("expected value"));
      }
      HALVO_TRY_ASSIGN_MAP(auto i, detail::find_variant(*key, names()), positioned_at(r));
      HALVO_TRY(assign(detail::read_alternative_json<V>(i, r, true), out));
      int d = r.peek();
      if (d != '}') {
        return codec_fail(d < 0 ? r.peek_syntax("EOF while parsing an object")
                                : r.syntax("expected value"));
      }
      return r.end_object();
    } else {
      HALVO_TRY_ASSIGN(auto tagged, find_kind_tag(r, Traits::type_name, names()));
      return assign(detail::read_alternative_value<V>(tagged.variant, tagged.body), out);
    }
  }

  static void write_cbor(CborWriter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          std::string_view name = names()[v.index()];
          if constexpr (kExternal) {
            if (alt.codec_table().members().empty()) {
              w.write_text(name);
              return;
            }
            w.begin_map(1);
            w.write_text(name);
            write_record_cbor(w, alt);
          } else {
            write_record_cbor(w, alt, name);
          }
        },
        v);
  }

  static void write_json(JsonWriter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          std::string_view name = names()[v.index()];
          if constexpr (kExternal) {
            if (alt.codec_table().members().empty()) {
              w.write_string(name);
              return;
            }
            w.begin_object();
            w.key(name);
            write_record_json(w, alt);
            w.end_object();
          } else {
            write_record_json(w, alt, name);
          }
        },
        v);
  }

 private:
  static CodecResult<void> assign(CodecResult<V> r, V& out) {
    HALVO_TRY_ASSIGN(out, std::move(r));
    return {};
  }
};

}  // namespace halvo::codec
