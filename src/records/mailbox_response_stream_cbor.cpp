// The CBOR half of the two-pass mailbox answer reader (see mailbox_response_stream.h).
#include <cstdint>
#include <vector>

#include "codec/cbor_reader.h"
#include "core/try.h"
#include "records/cbor_two_pass.h"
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

CodecResult<void> read_blob_cbor(codec::CborReader& r, core::Bytes& out) {
  // The blob rules, the check for an array included, are those of read_cbor_blob; this wrapper
  // only gives them a local name beside the other readers.
  return read_cbor_blob(r, out);
}

CodecResult<WebRtcMailboxItem> read_item_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("an item"));
  ItemBuilder item;
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    std::size_t i = 0;
    // The step in the loop header also runs on continue, so i ends as the number of elements read,
    // surplus ones included. An array of 8 is thus reported with 8, not 6.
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
        // The blob goes straight into the item's buffer. Sending it through value_at would build a
        // Value for the whole array first.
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
    // The head was only peeked at, so the value can still be read in full to name its kind in the
    // error.
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), kItemExpecting));
  }
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  // Indexed by member, so two spellings of one member, such as a text key and a byte string key,
  // are caught as a duplicate.
  std::array<bool, kItemMembers> seen{};
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, value_at(r));
    HALVO_TRY_ASSIGN(auto i, member_of_key(key, kItemNames));
    // An unknown member is not an error: its value is skipped and the next key is read. A key that
    // cannot name a member at all has already failed above.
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
  // Checked after the last entry because a map may give its members in any order. Members 1 to 4
  // are not checked and keep their defaults when absent.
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
      // An empty array gives an empty list, which is a valid answer.
      return items;
    }
    HALVO_TRY_ASSIGN(auto item, read_item_cbor(r));
    items.push_back(std::move(item));
  }
}

// Pass 2 for a "signals" record.
CodecResult<WebRtcMailboxResponse> read_signals_body_cbor(codec::CborReader& r) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a map"));
  MailboxSignals signals;
  if (head.major == codec::cbor::kArray) {
    HALVO_TRY_ASSIGN(auto count, r.read_array_header());
    codec::BudgetGuard level(r);
    HALVO_TRY(level.take());
    // The answer is not needed, but the call has to come before the skip so that the tag is
    // counted off.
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
    // Only the tag and one item list are allowed, so ["signals", [], 7] ends with n at 2 and
    // fails, even though the list itself was read.
    if (n > 1) {
      return failed(codec::invalid_length(n, codec::elements_in_sequence(1)));
    }
    return WebRtcMailboxResponse{std::move(signals)};
  }
  // The record is taken for a map without a test; read_signals_cbor gets here only after the tag
  // search has succeeded.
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
    // "kind" is not in kMembers, so it is handled before the lookup; pass 1 has dealt with its
    // value.
    if (is_kind) {
      HALVO_TRY(r.skip());
      continue;
    }
    HALVO_TRY_ASSIGN(auto i, member_of_key(key, kMembers));
    if (i < 0) {
      HALVO_TRY(r.skip());
      continue;
    }
    // Tested before the second list is read, so a repeat fails without replacing the items already
    // stored.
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
  // The search moves only this copy, which keeps the caller's reader at the start of the record
  // for pass 2.
  codec::CborReader scan = reader;
  auto variant = find_kind_tag_cbor(scan, "WebRtcMailboxResponse", kVariants);
  if (!variant) {
    // After a failed search the caller's reader takes over the position the scan had reached.
    reader = scan;
    return CodecResult<WebRtcMailboxResponse>(failed(std::move(variant).error()));
  }
  // The caller's reader has not moved at this point, so another reader can take the record from
  // its start.
  if (*variant != kSignals) {
    return std::nullopt;
  }
  return read_signals_body_cbor(reader);
}

}  // namespace halvo::records::detail
