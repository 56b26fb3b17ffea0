#include "codec/enums.h"

#include "core/try.h"

namespace halvo::codec::detail {

CodecResult<std::size_t> find_variant(std::string_view name,
                                      std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return codec_fail(unknown_variant(name, names));
}

CodecResult<std::size_t> variant_from_value(const Value& key,
                                            std::span<const std::string_view> names) {
  switch (key.kind()) {
    case Value::Kind::Text:
      return find_variant(key.as_text(), names);
    case Value::Kind::Bytes:
      return find_variant(std::string_view(reinterpret_cast<const char*>(key.as_bytes().data()),
                                           key.as_bytes().size()),
                          names);
    case Value::Kind::Unsigned:
      if (key.as_unsigned() >= names.size()) {
        return codec_fail(invalid_value(unexpected_of(key),
                                        "variant index 0 <= i < " + std::to_string(names.size())));
      }
      return static_cast<std::size_t>(key.as_unsigned());
    default:
      return codec_fail(invalid_type(unexpected_of(key), "variant identifier"));
  }
}

CodecResult<std::size_t> unit_enum_from_value(const Value& v,
                                              std::span<const std::string_view> names) {
  if (v.is_text()) {
    return find_variant(v.as_text(), names);
  }
  if (v.is_map()) {
    const auto& map = v.as_map();
    if (map.size() != 1) {
      return codec_fail(invalid_value(unexpected_of(v), "map with a single key"));
    }
    HALVO_TRY_ASSIGN(auto i, variant_from_value(map[0].key, names));
    const Value& body = map[0].value;
    if (body.is_unit() || (body.is_map() && body.as_map().empty())) {
      return i;
    }
    return codec_fail(invalid_type(unexpected_of(body), "unit"));
  }
  return codec_fail(invalid_type(unexpected_of(v), "string or map"));
}

CodecResult<std::size_t> unit_enum_from_cbor(CborReader& r,
                                             std::span<const std::string_view> names) {
  HALVO_TRY_ASSIGN(auto b, r.peek("an enumeration value"));
  bool map_form = b == 0xA1;
  if (map_form) {
    (void)r.read_head();
  } else if ((b >> 5) != cbor::kText) {
    return codec_fail(r.type_mismatch(b, "an enumeration value"));
  }
  std::string scratch;
  HALVO_TRY_ASSIGN(auto name, r.read_text(scratch));
  auto i = find_variant(name, names);
  if (!i || !map_form) {
    return i;
  }
  HALVO_TRY_ASSIGN(auto null, r.read_null_or_undefined());
  if (!null) {
    return codec_fail(r.type_mismatch_here("null"));
  }
  return i;
}

CodecResult<std::size_t> unit_enum_from_json(JsonReader& r,
                                             std::span<const std::string_view> names) {
  int c = r.peek();
  if (c < 0) {
    return codec_fail(r.peek_syntax("EOF while parsing a value"));
  }
  if (c == '"') {
    HALVO_TRY_ASSIGN(auto s, r.read_string());
    HALVO_TRY_ASSIGN_MAP(auto i, find_variant(s, names), positioned_at(r));
    return i;
  }
  if (c != '{') {
    return codec_fail(r.peek_syntax("expected value"));
  }
  HALVO_TRY(r.begin_object("an enumeration value"));
  HALVO_TRY_ASSIGN(auto key, r.next_key());
  if (!key) {
    return codec_fail(r.peek_syntax("expected value"));
  }
  HALVO_TRY_ASSIGN_MAP(auto i, find_variant(*key, names), positioned_at(r));
  HALVO_TRY_ASSIGN(auto null, r.read_null());
  if (!null) {
    return codec_fail(r.invalid_type_here("unit"));
  }
  if (r.peek() != '}') {
    return codec_fail(r.peek() < 0 ? r.peek_syntax("EOF while parsing an object")
                                   : r.syntax("expected value"));
  }
  HALVO_TRY(r.end_object());
  return i;
}

}  // namespace halvo::codec::detail
