// The JSON half of the two-pass mailbox answer reader (see mailbox_response_stream.h).
#include <cstdint>
#include <vector>

#include "codec/json_reader.h"
#include "core/try.h"
#include "records/mailbox_response_stream.h"
#include "records/mailbox_response_stream_internal.h"
#include "records/signal_body.h"

namespace halvo::records::detail {

namespace {

using codec::CodecResult;
using codec::Value;
using namespace stream;

// The error's kind and message without the position the reader gave it.
CodecError without_position(const CodecError& error) {
  // Building a new error from kind and message alone drops whatever else the old one held.
  // read_blob_json maps its fast path through this, so a refused byte reads the same as one
  // refused by push_byte.
  return CodecError(error.kind(), error.message());
}

// ---- JSON ----

// Passes over one value under the reader's nesting allowance, as buffering it would: the
// general reader refuses a document nested deeper than its limit even inside unknown members.
// The recursion is bounded by that allowance (128 levels).
CodecResult<void> skip_bounded(codec::JsonReader& r) {
  int c = r.peek();
  if (c == '[') {
    HALVO_TRY(r.begin_array(""));
    for (;;) {
      // A false answer means the array has no further element; end_array must still run so that
      // the reader leaves this level before the caller goes on.
      HALVO_TRY_ASSIGN(auto more, r.next_element());
      if (!more) {
        return r.end_array();
      }
      HALVO_TRY(skip_bounded(r));
    }
  }
  if (c == '{') {
    HALVO_TRY(r.begin_object(""));
    for (;;) {
      HALVO_TRY_ASSIGN(auto key, r.next_key());
      if (!key) {
        return r.end_object();
      }
      HALVO_TRY(skip_bounded(r));
    }
  }
  return r.skip_value();
}

// Buffers the next value whole. Besides feeding the members, this lets the type errors below name
// what was found in place of an array or object.
CodecResult<Value> value_at(codec::JsonReader& r) {
  return codec::read_value(r);
}

// Stores each byte straight into the caller's buffer, so a long blob never exists as a list of
// Value objects. Any start other than '[' is an error, and the value is buffered just to describe
// it.
CodecResult<void> read_blob_json(codec::JsonReader& r, core::Bytes& out) {
  if (r.peek() != '[') {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), "a sequence"));
  }
  HALVO_TRY(r.begin_array("a sequence"));
  out.clear();
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.next_element());
    if (!more) {
      break;
    }
    int c = r.peek();
    if (c >= '0' && c <= '9') {
      // The common element; a refusal is worded as the buffered rules word it, without the
      // position (members read from a buffer carry none).
      HALVO_TRY_ASSIGN_MAP(auto small, r.read_unsigned(255, "u8"), without_position);
      out.push_back(static_cast<std::uint8_t>(small));
      continue;
    }
    if (c == '-') {
      // A number led by a minus sign is classified by the reader first. Unless it comes back
      // Unsigned and below 256, it is rebuilt as a Value of the same kind, so that push_byte
      // judges it by the buffered element rules.
      HALVO_TRY_ASSIGN(auto number, r.read_number("u8"));
      if (number.kind == codec::JsonReader::Number::Kind::Unsigned && number.u < 256) {
        out.push_back(static_cast<std::uint8_t>(number.u));
        continue;
      }
      Value element = number.kind == codec::JsonReader::Number::Kind::Unsigned ? Value(number.u)
                      : number.kind == codec::JsonReader::Number::Kind::Signed
                          ? Value::integer(number.i)
                          : Value(number.f);
      HALVO_TRY(push_byte(element, out));
      continue;
    }
    // Strings, null, booleans and nested values take the slow path, where the byte codec decides
    // whether the element is acceptable.
    HALVO_TRY_ASSIGN(auto element, value_at(r));
    HALVO_TRY(push_byte(element, out));
  }
  return r.end_array();
}

// Accepts an item as an array, whose positions follow kItemNames, or as an object. Both forms
// stream the blob and buffer the other members one at a time.
CodecResult<WebRtcMailboxItem> read_item_json(codec::JsonReader& r) {
  ItemBuilder item;
  int c = r.peek();
  if (c == '[') {
    HALVO_TRY(r.begin_array(kItemExpecting));
    std::size_t i = 0;
    for (;; ++i) {
      HALVO_TRY_ASSIGN(auto more, r.next_element());
      if (!more) {
        break;
      }
      // Surplus elements are passed over but still counted, so the length error reports the full
      // size: eight elements leave i at 8.
      if (i >= kItemMembers) {
        HALVO_TRY(skip_bounded(r));
      } else if (i == kBlob) {
        HALVO_TRY(read_blob_json(r, item.blob()));
      } else {
        HALVO_TRY_ASSIGN(auto v, value_at(r));
        HALVO_TRY(item.member(i, v));
      }
    }
    HALVO_TRY(r.end_array());
    if (i > kItemMembers) {
      return failed(codec::invalid_length(i, codec::elements_in_sequence(kItemMembers)));
    }
    if (i < kItemMembers) {
      // The reported length is the position of the first required member that is absent: 0
      // (sender_peer_id) for an empty array, 5 (signal_blob) for one to five elements. An array of
      // three therefore reports 5, not 3.
      return failed(codec::invalid_length(i == 0 ? 0 : kBlob, kItemLength));
    }
    return item.take();
  }
  if (c != '{') {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), kItemExpecting));
  }
  HALVO_TRY(r.begin_object(kItemExpecting));
  // Serves two checks: refusing a repeated member before its second value is read, and finding
  // absent required members after the object ends.
  std::array<bool, kItemMembers> seen{};
  for (;;) {
    HALVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) {
      break;
    }
    int m = -1;
    for (std::size_t i = 0; i < kItemMembers; ++i) {
      if (kItemNames[i] == *key) {
        m = static_cast<int>(i);
      }
    }
    if (m < 0) {
      HALVO_TRY(skip_bounded(r));
      continue;
    }
    auto mi = static_cast<std::size_t>(m);
    if (seen[mi]) {
      return failed(codec::duplicate_field(kItemNames[mi]));
    }
    seen[mi] = true;
    if (mi == kBlob) {
      HALVO_TRY(read_blob_json(r, item.blob()));
    } else {
      HALVO_TRY_ASSIGN(auto v, value_at(r));
      HALVO_TRY(item.member(mi, v));
    }
  }
  HALVO_TRY(r.end_object());
  // Just sender_peer_id and signal_blob are required; the other members keep their initial values
  // when absent. With both missing, sender_peer_id is the one reported.
  if (!seen[0]) {
    return failed(codec::missing_field(kItemNames[0]));
  }
  if (!seen[kBlob]) {
    return failed(codec::missing_field(kItemNames[kBlob]));
  }
  return item.take();
}

// Items are read one after another, so buffered members exist for one item at a time. The first
// item that fails ends the read and the items gathered so far are dropped.
CodecResult<std::vector<WebRtcMailboxItem>> read_items_json(codec::JsonReader& r) {
  if (r.peek() != '[') {
    HALVO_TRY_ASSIGN(auto v, value_at(r));
    return failed(codec::invalid_type(codec::unexpected_of(v), "a sequence"));
  }
  HALVO_TRY(r.begin_array("a sequence"));
  std::vector<WebRtcMailboxItem> items;
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.next_element());
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto item, read_item_json(r));
    items.push_back(std::move(item));
  }
  HALVO_TRY(r.end_array());
  return items;
}

// Pass 1 over JSON: true when the record is a well-formed "signals" answer shape as far as its
// tag goes. Any tag problem, or another variant, leaves the text to the general reader, which
// reports it with its own positioned text.
bool is_signals_json(std::string_view text) {
  codec::JsonReader r(text);
  int c = r.peek();
  if (c == '[') {
    // In array form the tag has to be the first element. An empty array and a reader error both
    // become false here, through value_or.
    if (!r.begin_array("") || !r.next_element().value_or(false) || r.peek() != '"') {
      return false;
    }
    auto tag = r.read_string();
    return tag && *tag == kVariants[kSignals];
  }
  if (c != '{' || !r.begin_object("")) {
    return false;
  }
  for (;;) {
    auto key = r.next_key();
    if (!key) {
      return false;
    }
    if (!*key) {
      break;
    }
    // Members ahead of the tag are skipped, so the tag may stand anywhere: in
    // {"items":[],"kind":"signals"} the list is passed over now and read in the second pass.
    if (**key != kKind) {
      if (!skip_bounded(r)) {
        return false;
      }
      continue;
    }
    // The first tag decides; a second one, and anything malformed after it, is found by the
    // second pass.
    if (r.peek() != '"') {
      return false;
    }
    auto tag = r.read_string();
    return tag && *tag == kVariants[kSignals];
  }
  return false;
}

// Must be called on text that is_signals_json accepted, since the tag's value is not compared
// again. It starts a fresh reader at the beginning of the text.
CodecResult<WebRtcMailboxResponse> read_signals_body_json(std::string_view text) {
  codec::JsonReader r(text);
  MailboxSignals signals;
  if (r.peek() == '[') {
    HALVO_TRY(r.begin_array(""));
    // The returned flag can be ignored: the first pass already found a tag element here. Only a
    // reader error matters.
    HALVO_TRY(r.next_element());
    HALVO_TRY(skip_bounded(r));  // the tag
    // Counts the elements after the tag, so the valid form has n equal to 1, and
    // ["signals",[],1,2] ends with 3 and is refused.
    std::size_t n = 0;
    for (;; ++n) {
      HALVO_TRY_ASSIGN(auto more, r.next_element());
      if (!more) {
        break;
      }
      if (n == 0) {
        HALVO_TRY_ASSIGN(auto items, read_items_json(r));
        signals.items = std::move(items);
      } else {
        HALVO_TRY(skip_bounded(r));
      }
    }
    HALVO_TRY(r.end_array());
    // The array's end and any trailing text are checked before the count, so malformed text is
    // reported ahead of a wrong length.
    HALVO_TRY(r.finish());
    if (n == 0) {
      return failed(codec::invalid_length(0, kSignalsLength));
    }
    if (n > 1) {
      return failed(codec::invalid_length(n, codec::elements_in_sequence(1)));
    }
    return WebRtcMailboxResponse{std::move(signals)};
  }
  HALVO_TRY(r.begin_object(""));
  bool seen = false;
  bool tagged = false;
  for (;;) {
    HALVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) {
      break;
    }
    // The first tag was verified in the first pass and is just skipped. A second one is refused
    // whatever its value, and this error is given the reader's position.
    if (*key == kKind) {
      if (tagged) {
        return failed(r.positioned(codec::duplicate_field(kKind)));
      }
      tagged = true;
      HALVO_TRY(skip_bounded(r));
      continue;
    }
    if (*key != "items") {
      HALVO_TRY(skip_bounded(r));
      continue;
    }
    if (seen) {
      return failed(codec::duplicate_field("items"));
    }
    seen = true;
    HALVO_TRY_ASSIGN(auto items, read_items_json(r));
    signals.items = std::move(items);
  }
  HALVO_TRY(r.end_object());
  HALVO_TRY(r.finish());
  // An empty list is valid, but an absent "items" member is not. This comes after finish, so
  // trailing text is reported first.
  if (!seen) {
    return failed(codec::missing_field("items"));
  }
  return WebRtcMailboxResponse{std::move(signals)};
}

}  // namespace

// An empty optional means the text was not taken and the general reader should handle it. A
// contained error is a final answer: the text was tagged "signals" but its body failed.
std::optional<CodecResult<WebRtcMailboxResponse>> read_signals_json(std::string_view text) {
  if (!is_signals_json(text)) {
    return std::nullopt;
  }
  return read_signals_body_json(text);
}

}  // namespace halvo::records::detail
