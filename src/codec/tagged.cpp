/*
 * Splits a value tagged by its "kind" entry into a variant index and a body of what remains, so
 * the body can be decoded once the variant is known. A map may hold the tag at any position, so
 * its other entries are buffered as Values; a sequence must hold it first. JSON is walked directly
 * and its errors carry positions, while CBOR is read whole into a Value and then shares
 * find_in_value with input that was already buffered. Separately, read_external_tag_cbor resolves
 * only a variant name and leaves any content in the reader.
 */
#include "codec/tagged.h"

#include "core/try.h"

namespace halvo::codec {

namespace {

constexpr std::string_view kKind = "kind";

std::string internally_tagged(std::string_view type_name) {
  return "internally tagged enum " + std::string(type_name);
}

}  // namespace

CodecResult<TaggedBody> find_kind_tag(JsonReader& r, std::string_view type_name,
                                      std::span<const std::string_view> names) {
  int c = r.peek();
  if (c < 0) {
    return codec_fail(r.peek_syntax("EOF while parsing a value"));
  }
  TaggedBody out;
  if (c == '[') {
    HALVO_TRY(r.begin_array(internally_tagged(type_name)));
    HALVO_TRY_ASSIGN(auto more, r.next_element());
    if (!more) {
      return codec_fail(r.positioned(missing_field(kKind)));
    }
    // Checked before read_string so that a tag of another type fails as expecting a "variant
    // identifier".
    if (r.peek() != '"') {
      return codec_fail(r.invalid_type_here("variant identifier"));
    }
    HALVO_TRY_ASSIGN(auto name, r.read_string());
    HALVO_TRY_ASSIGN_MAP(auto i, detail::find_variant(name, names), positioned_at(r));
    out.variant = i;
    // The tag is not part of the body, so positions shift by one: ["push", 1, 2] gives the body
    // [1, 2], and a record read from it by position takes 1 as its first member.
    out.body = Value::sequence();
    for (;;) {
      HALVO_TRY_ASSIGN(auto next, r.next_element());
      if (!next) {
        break;
      }
      HALVO_TRY_ASSIGN(auto v, read_value(r));
      out.body.push(std::move(v));
    }
    HALVO_TRY(r.end_array());
    return out;
  }
  if (c != '{') {
    return codec_fail(r.invalid_type_here(internally_tagged(type_name)));
  }
  HALVO_TRY(r.begin_object(internally_tagged(type_name)));
  out.body = Value::map();
  bool tagged = false;
  for (;;) {
    HALVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) {
      break;
    }
    if (*key == kKind) {
      if (tagged) {
        return codec_fail(r.positioned(duplicate_field(kKind)));
      }
      tagged = true;
      if (r.peek() != '"') {
        return codec_fail(r.invalid_type_here("variant identifier"));
      }
      HALVO_TRY_ASSIGN(auto name, r.read_string());
      HALVO_TRY_ASSIGN_MAP(auto i, detail::find_variant(name, names), positioned_at(r));
      out.variant = i;
      continue;
    }
    // The key is copied into its own Value before read_value moves the reader on.
    Value k{std::string(*key)};
    HALVO_TRY_ASSIGN(auto v, read_value(r));
    out.body.insert(std::move(k), std::move(v));
  }
  HALVO_TRY(r.end_object());
  // Known only once the object has ended, because the tag may be its last member.
  if (!tagged) {
    return codec_fail(r.positioned(missing_field(kKind)));
  }
  return out;
}

namespace {

// A byte string spelling the name counts as the tag key in both modes. An unsigned key never does:
// it stays in the body, where a record reads it as a member index.
bool is_kind_key(const Value& key) {
  if (key.is_text()) {
    return key.as_text() == kKind;
  }
  if (key.is_bytes()) {
    const auto& b = key.as_bytes();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == kKind;
  }
  return false;
}

// Tag finding over an item already read into a value; `buffered` says whether the value was
// nested in a buffer (then bytes and indexes name variants too) or read directly.
CodecResult<TaggedBody> find_in_value(const Value& v, std::string_view type_name,
                                      std::span<const std::string_view> names, bool buffered) {
  auto variant_of = [&](const Value& tag) -> CodecResult<std::size_t> {
    if (buffered) {
      return detail::variant_from_value(tag, names);
    }
    if (!tag.is_text()) {
      return codec_fail(invalid_type(unexpected_of(tag), "variant identifier"));
    }
    return detail::find_variant(tag.as_text(), names);
  };
  TaggedBody out;
  if (v.is_seq()) {
    const auto& seq = v.as_seq();
    // Also keeps seq[0] and begin() + 1 below in range.
    if (seq.empty()) {
      return codec_fail(missing_field(kKind));
    }
    HALVO_TRY_ASSIGN(auto i, variant_of(seq[0]));
    out.variant = i;
    out.body = Value(Value::Seq(seq.begin() + 1, seq.end()));
    return out;
  }
  if (!v.is_map()) {
    return codec_fail(invalid_type(unexpected_of(v), internally_tagged(type_name)));
  }
  out.body = Value::map();
  bool tagged = false;
  for (const auto& entry : v.as_map()) {
    if (is_kind_key(entry.key)) {
      if (tagged) {
        return codec_fail(duplicate_field(kKind));
      }
      tagged = true;
      HALVO_TRY_ASSIGN(auto i, variant_of(entry.value));
      out.variant = i;
      continue;
    }
    // Appended as they come, repeated keys included, so that the record reader can still report a
    // duplicate member.
    out.body.as_map().push_back(entry);
  }
  if (!tagged) {
    return codec_fail(missing_field(kKind));
  }
  return out;
}

}  // namespace

CodecResult<TaggedBody> find_kind_tag(CborReader& r, std::string_view type_name,
                                      std::span<const std::string_view> names) {
  // The whole item is decoded before the tag is looked at, so malformed content fails ahead of a
  // missing or unknown tag.
  HALVO_TRY_ASSIGN(auto v, read_value(r));
  return find_in_value(v, type_name, names, false);
}

CodecResult<TaggedBody> find_kind_tag(const Value& value, std::string_view type_name,
                                      std::span<const std::string_view> names) {
  return find_in_value(value, type_name, names, true);
}

CodecResult<void> read_unit_variant_body(const Value& body) {
  // Entries left in a map are ignored, whereas a sequence must be empty: [1] fails with length 1.
  if (body.is_map() || body.is_null()) {
    return {};
  }
  if (body.is_seq()) {
    if (body.as_seq().empty()) {
      return {};
    }
    return codec_fail(invalid_length(body.as_seq().size(), elements_in_sequence(0)));
  }
  return codec_fail(invalid_type(unexpected_of(body), "unit variant"));
}

CodecResult<std::size_t> read_external_tag_cbor(CborReader& r,
                                                std::span<const std::string_view> names,
                                                bool& map_form) {
  HALVO_TRY_ASSIGN(auto b, r.peek("a sum type"));
  // 0xA1 is major type 5 with count 1, a map of exactly one entry. Other map heads, such as the
  // indefinite 0xBF, end in the type mismatch below.
  map_form = b == 0xA1;
  if (map_form) {
    (void)r.read_head();
  } else if ((b >> 5) != cbor::kText) {
    return codec_fail(r.type_mismatch(b, "a sum type"));
  }
  std::string scratch;
  HALVO_TRY_ASSIGN(auto name, r.read_text(scratch));
  return detail::find_variant(name, names);
}

}  // namespace halvo::codec
