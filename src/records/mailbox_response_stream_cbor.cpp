// The CBOR half of the two-pass mailbox answer reader (see mailbox_response_stream.h).
#include <cstdint>
#include <vector>

#include "codec/cbor_reader.h"
#include "core/try.h"
#include "records/mailbox_response_stream.h"
#include "records/mailbox_response_stream_internal.h"
#include "records/signal_body.h"

namespace halvo::records::detail {

namespace {

using codec::CodecResult;
using codec::Value;
using namespace stream;

// ---- CBOR ----

CodecResult<Value> value_at(codec::CborReader& r) {
  return codec::read_value(r);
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

// Passes over one item and refuses exactly what buffering it would refuse (tags, unsupported
// simple values, bad UTF-8, integers out of range, the nesting budget), without keeping it:
// containers are walked with an explicit stack, and each scalar is decoded on its own and
// dropped, so the cost is at most one copy of one text or byte string at a time.
CodecResult<void> check_item(codec::CborReader& r) {
  std::vector<std::optional<std::uint64_t>> open;
  bool root = true;
  for (;;) {
    if (!open.empty()) {
      if (open.back()) {
        take_small_run(r, &*open.back(), nullptr);
      }
      HALVO_TRY_ASSIGN(auto more, r.has_next(open.back()));
      if (!more) {
        open.pop_back();
        r.leave();
        continue;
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
        open.emplace_back(*count * 2);
      } else {
        open.push_back(count);
      }
      continue;
    }
    HALVO_TRY(value_at(r));
  }
}

CodecResult<void> read_blob_cbor(codec::CborReader& r, core::Bytes& out) {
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

CodecResult<WebRtcMailboxItem> read_item_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("an item"));
  ItemBuilder item;
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    std::size_t i = 0;
    for (;; ++i) {
      HALVO_TRY_ASSIGN(auto more, r.has_next(count));
      if (!more) {
        break;
      }
      if (i >= kItemMembers) {
        HALVO_TRY(r.skip());
        continue;
      }
      if (i == kBlob) {
        HALVO_TRY(read_blob_cbor(r, item.blob()));
        continue;
      }
      HALVO_TRY_ASSIGN(auto v, value_at(r));
      HALVO_TRY(item.member(i, v));
    }
    if (i > kItemMembers) {
      return failed(codec::invalid_length(i, codec::elements_in_sequence(kItemMembers)));
    }
    if (i < kItemMembers) {
      // Members 1 to 4 have defaults; the blob is required, so a short array always fails at
      // the first position past its end that is required.
      return failed(codec::invalid_length(i == 0 ? 0 : kBlob, kItemLength));
    }
    return item.take();
  }
  if (head.major != codec::cbor::kMap) {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), kItemExpecting));
  }
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  std::array<bool, kItemMembers> seen{};
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, value_at(r));
    HALVO_TRY_ASSIGN(auto i, member_of_key(key, kItemNames));
    if (i < 0) {
      HALVO_TRY(r.skip());
      continue;
    }
    auto m = static_cast<std::size_t>(i);
    if (seen[m]) {
      return failed(codec::duplicate_field(kItemNames[m]));
    }
    seen[m] = true;
    if (m == kBlob) {
      HALVO_TRY(read_blob_cbor(r, item.blob()));
    } else {
      HALVO_TRY_ASSIGN(auto v, value_at(r));
      HALVO_TRY(item.member(m, v));
    }
  }
  if (!seen[0]) {
    return failed(codec::missing_field(kItemNames[0]));
  }
  if (!seen[kBlob]) {
    return failed(codec::missing_field(kItemNames[kBlob]));
  }
  return item.take();
}

CodecResult<std::vector<WebRtcMailboxItem>> read_items_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a sequence"));
  if (head.major != codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), "a sequence"));
  }
  HALVO_TRY_ASSIGN(auto count, r.read_array_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  std::vector<WebRtcMailboxItem> items;
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      return items;
    }
    HALVO_TRY_ASSIGN(auto item, read_item_cbor(r));
    items.push_back(std::move(item));
  }
}

// Pass 1: the variant named by the record, or the tag-finding error. Leaves `r` past the record.
CodecResult<std::size_t> find_tag_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a map"));
  auto variant_of = [&](codec::CborReader& at) -> CodecResult<std::size_t> {
    HALVO_TRY_ASSIGN(auto tag, value_at(at));
    if (!tag.is_text()) {
      return failed(codec::invalid_type(codec::unexpected_of(tag), "variant identifier"));
    }
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
      if (kVariants[i] == tag.as_text()) {
        return i;
      }
    }
    return failed(codec::unknown_variant(tag.as_text(), kVariants));
  };
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      return failed(codec::missing_field(kKind));
    }
    HALVO_TRY_ASSIGN(auto variant, variant_of(r));
    for (;;) {
      HALVO_TRY_ASSIGN(auto rest, r.has_next(count));
      if (!rest) {
        return variant;
      }
      HALVO_TRY(check_item(r));
    }
  }
  if (head.major != codec::cbor::kMap) {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v),
                                      "internally tagged enum WebRtcMailboxResponse"));
  }
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  std::optional<std::size_t> variant;
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, value_at(r));
    bool is_kind = (key.is_text() && key.as_text() == kKind) ||
                   (key.is_bytes() && core::as_text(key.as_bytes()) == kKind);
    if (!is_kind) {
      HALVO_TRY(check_item(r));
      continue;
    }
    if (variant) {
      return failed(codec::duplicate_field(kKind));
    }
    HALVO_TRY_ASSIGN(auto v, variant_of(r));
    variant = v;
  }
  if (!variant) {
    return failed(codec::missing_field(kKind));
  }
  return *variant;
}

// Pass 2 for a "signals" record.
CodecResult<WebRtcMailboxResponse> read_signals_body_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a map"));
  MailboxSignals signals;
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    HALVO_TRY(r.has_next(count));
    HALVO_TRY(r.skip());  // the tag, judged in pass 1
    std::size_t n = 0;
    for (;; ++n) {
      HALVO_TRY_ASSIGN(auto more, r.has_next(count));
      if (!more) {
        break;
      }
      if (n == 0) {
        HALVO_TRY_ASSIGN(auto items, read_items_cbor(r));
        signals.items = std::move(items);
      } else {
        HALVO_TRY(r.skip());
      }
    }
    if (n == 0) {
      return failed(codec::invalid_length(0, kSignalsLength));
    }
    if (n > 1) {
      return failed(codec::invalid_length(n, codec::elements_in_sequence(1)));
    }
    return WebRtcMailboxResponse{std::move(signals)};
  }
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  bool seen = false;
  constexpr std::array<std::string_view, 1> kMembers{"items"};
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, value_at(r));
    bool is_kind = (key.is_text() && key.as_text() == kKind) ||
                   (key.is_bytes() && core::as_text(key.as_bytes()) == kKind);
    if (is_kind) {
      HALVO_TRY(r.skip());
      continue;
    }
    HALVO_TRY_ASSIGN(auto i, member_of_key(key, kMembers));
    if (i < 0) {
      HALVO_TRY(r.skip());
      continue;
    }
    if (seen) {
      return failed(codec::duplicate_field("items"));
    }
    seen = true;
    HALVO_TRY_ASSIGN(auto items, read_items_cbor(r));
    signals.items = std::move(items);
  }
  if (!seen) {
    return failed(codec::missing_field("items"));
  }
  return WebRtcMailboxResponse{std::move(signals)};
}

}  // namespace

std::optional<CodecResult<WebRtcMailboxResponse>> read_signals_cbor(codec::CborReader& reader) {
  codec::CborReader scan = reader;
  auto variant = find_tag_cbor(scan);
  if (!variant) {
    reader = scan;
    return CodecResult<WebRtcMailboxResponse>(failed(std::move(variant).error()));
  }
  if (*variant != kSignals) {
    return std::nullopt;
  }
  return read_signals_body_cbor(reader);
}

}  // namespace halvo::records::detail
