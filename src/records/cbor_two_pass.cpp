// The two-pass CBOR reading of "kind"-tagged records (see cbor_two_pass.h).
#include "records/cbor_two_pass.h"

#include <cstdint>
#include <vector>

#include "core/try.h"

namespace halvo::records::detail {

namespace {

using codec::CodecResult;
using codec::Value;

constexpr std::string_view kKind = "kind";

std::unexpected<codec::CodecError> failed(codec::CodecError e) {
  return std::unexpected(std::move(e));
}

CodecResult<Value> value_at(codec::CborReader& r) {
  return codec::read_value(r);
}

// One blob element, with the element rules of the general reader.
CodecResult<void> push_byte(const Value& element, core::Bytes& out) {
  std::uint8_t b = 0;
  HALVO_TRY(codec::Codec<std::uint8_t>::read_value(element, b));
  out.push_back(b);
  return {};
}

// The common blob element: an unsigned integer below 256 in its one- or two-byte form, taken
// without building a value. Anything else is left for the general rules.
std::optional<std::uint8_t> take_small_unsigned(codec::CborReader& r) {
  core::ByteView rest = r.rest();
  if (rest.empty()) {
    return std::nullopt;
  }
  std::uint8_t first = rest[0];
  if (first < 0x18) {
    (void)r.read_raw(1, "");
    return first;
  }
  if (first == 0x18 && rest.size() >= 2) {
    std::uint8_t value = rest[1];
    (void)r.read_raw(2, "");
    return value;
  }
  return std::nullopt;
}

// Takes up to `*left` consecutive small unsigned integers (see take_small_unsigned) in one
// scan, appending them to `out` when given, and counts them off `*left`.
void take_small_run(codec::CborReader& r, std::uint64_t* left, core::Bytes* out) {
  core::ByteView rest = r.rest();
  std::size_t at = 0;
  std::uint64_t n = *left;
  while (n > 0 && at < rest.size()) {
    std::uint8_t b = rest[at];
    if (b < 0x18) {
      if (out != nullptr) {
        out->push_back(b);
      }
      at += 1;
    } else if (b == 0x18 && at + 1 < rest.size()) {
      if (out != nullptr) {
        out->push_back(rest[at + 1]);
      }
      at += 2;
    } else {
      break;
    }
    --n;
  }
  *left = n;
  if (at > 0) {
    (void)r.read_raw(at, "");
  }
}

}  // namespace

CodecResult<void> check_cbor_item(codec::CborReader& r) {
  // An open container: the items left (none for an indefinite one); an indefinite map also
  // knows whether a value is due, which must follow its key (no break in between).
  struct Open {
    std::optional<std::uint64_t> left;
    bool indefinite_map = false;
    bool value_due = false;
  };
  std::vector<Open> open;
  bool root = true;
  for (;;) {
    if (!open.empty()) {
      Open& top = open.back();
      if (top.value_due) {
        top.value_due = false;
      } else {
        if (top.left) {
          take_small_run(r, &*top.left, nullptr);
        }
        HALVO_TRY_ASSIGN(auto more, r.has_next(top.left));
        if (!more) {
          open.pop_back();
          r.leave();
          continue;
        }
        top.value_due = top.indefinite_map;
      }
    } else if (!root) {
      return {};
    }
    root = false;
    if (take_small_unsigned(r)) {
      continue;
    }
    HALVO_TRY_ASSIGN(auto head, r.peek_head("an item"));
    if (head.major == codec::cbor::kArray || head.major == codec::cbor::kMap) {
      bool is_map = head.major == codec::cbor::kMap;
      HALVO_TRY_ASSIGN(auto count, is_map ? r.read_map_header() : r.read_array_header());
      HALVO_TRY(r.enter());
      if (count && is_map) {
        if (*count > UINT64_MAX / 2) {
          return failed(r.end_of_input("an item"));
        }
        open.push_back(Open{*count * 2});
      } else {
        open.push_back(Open{count, is_map && !count});
      }
      continue;
    }
    HALVO_TRY(value_at(r));
  }
}

CodecResult<void> read_cbor_blob(codec::CborReader& r, core::Bytes& out) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a sequence"));
  if (head.major != codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), "a sequence"));
  }
  HALVO_TRY_ASSIGN(auto count, r.read_array_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  out.clear();
  if (count) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 1 << 20)));
  }
  for (;;) {
    if (count) {
      take_small_run(r, &*count, &out);
    }
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      return {};
    }
    if (auto small = take_small_unsigned(r)) {
      out.push_back(*small);
      continue;
    }
    HALVO_TRY_ASSIGN(auto element, value_at(r));
    HALVO_TRY(push_byte(element, out));
  }
}

CodecResult<std::size_t> find_kind_tag_cbor(codec::CborReader& r, std::string_view type_name,
                                            std::span<const std::string_view> variants) {
  // The general reader buffers the whole item before it looks at the tag, so an error in the
  // item comes before any tag error, and of the tag errors the first in input order is given.
  HALVO_TRY_ASSIGN(auto head, r.peek_head("an item"));
  std::optional<codec::CodecError> tag_error;
  std::optional<std::size_t> variant;
  auto take_tag = [&](codec::CborReader& at) -> CodecResult<void> {
    HALVO_TRY_ASSIGN(auto tag, value_at(at));
    if (tag_error) {
      return {};
    }
    if (variant) {
      tag_error = codec::duplicate_field(kKind);
      return {};
    }
    if (!tag.is_text()) {
      tag_error = codec::invalid_type(codec::unexpected_of(tag), "variant identifier");
      return {};
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == tag.as_text()) {
        variant = i;
        return {};
      }
    }
    tag_error = codec::unknown_variant(tag.as_text(), variants);
    return {};
  };
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      return failed(codec::missing_field(kKind));
    }
    HALVO_TRY(take_tag(r));
    for (;;) {
      HALVO_TRY_ASSIGN(auto rest, r.has_next(count));
      if (!rest) {
        break;
      }
      HALVO_TRY(check_cbor_item(r));
    }
  } else if (head.major == codec::cbor::kMap) {
    HALVO_TRY_ASSIGN(auto count, r.read_map_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    for (;;) {
      HALVO_TRY_ASSIGN(auto more, r.has_next(count));
      if (!more) {
        break;
      }
      HALVO_TRY_ASSIGN(auto key, value_at(r));
      bool is_kind = (key.is_text() && key.as_text() == kKind) ||
                     (key.is_bytes() && core::as_text(key.as_bytes()) == kKind);
      if (is_kind) {
        HALVO_TRY(take_tag(r));
      } else {
        HALVO_TRY(check_cbor_item(r));
      }
    }
  } else {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v),
                                      "internally tagged enum " + std::string(type_name)));
  }
  if (tag_error) {
    return failed(std::move(*tag_error));
  }
  if (!variant) {
    return failed(codec::missing_field(kKind));
  }
  return *variant;
}

}  // namespace halvo::records::detail
