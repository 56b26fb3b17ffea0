/*
 * Turns a mailbox answer tagged "signals" into a WebRtcMailboxResponse, from CBOR or JSON, in two
 * passes over the same input. Pass 1 looks only for the tag: the CBOR one walks the whole record
 * on a copy of the reader, the JSON one stops at the first "kind". Pass 2 goes down from record to
 * item list to item to blob, with ItemBuilder gathering the members of one item. The CBOR pass 2
 * relies on pass 1 having refused wrong shapes and repeated tags, so it must not run alone; the
 * JSON pass 2 checks for a repeated tag itself.
 */
#include "records/mailbox_response_stream.h"

#include <array>
#include <cstdint>
#include <vector>

#include "codec/json_reader.h"
#include "codec/value.h"
#include "records/signal_body.h"

namespace halvo::records::detail {

namespace {

using codec::CodecError;
using codec::CodecResult;
using codec::Value;

constexpr std::string_view kKind = "kind";
// The order is that of the SumTraits names, because find_tag_cbor returns an index into this list
// and kSignals selects "signals" by its position, 1.
constexpr std::array<std::string_view, 2> kVariants{"put_ack", "signals"};
constexpr std::size_t kSignals = 1;
constexpr std::string_view kSignalsLength =
    "struct variant WebRtcMailboxResponse::Signals with 1 element";
constexpr std::string_view kItemExpecting = "struct WebRtcMailboxItem";
constexpr std::string_view kItemLength = "struct WebRtcMailboxItem with 6 elements";
constexpr std::size_t kItemMembers = 6;
constexpr std::size_t kBlob = 5;
// A name's position here is also its place in an item sent as an array, its unsigned key in a CBOR
// map and its case number in ItemBuilder::member. Reordering the names means changing kBlob and
// that switch as well.
constexpr std::array<std::string_view, kItemMembers> kItemNames{
    "sender_peer_id", "class", "item_id", "message_id", "transport_hints", "signal_blob"};

std::unexpected<CodecError> failed(CodecError e) {
  return std::unexpected(std::move(e));
}

// Evaluates the expression once and, on failure, returns only its error, so the enclosing function
// may have a result of another value type. A named result passed in stays usable, which lets
// callers dereference it right after.
#define STREAM_TRY(expr)                           \
  do {                                             \
    if (auto stream_r_ = (expr); !stream_r_) {     \
      return failed(std::move(stream_r_).error()); \
    }                                              \
  } while (false)

// The member a buffered key names, as the general reader judges it: a text or byte string equal
// to a name, or an unsigned index; -1 for a key that is skipped; an error for other kinds.
CodecResult<int> member_of_key(const Value& key, std::span<const std::string_view> names) {
  std::string_view name;
  switch (key.kind()) {
    case Value::Kind::Text:
      name = key.as_text();
      break;
    case Value::Kind::Bytes:
      name = core::as_text(key.as_bytes());
      break;
    case Value::Kind::Unsigned:
      // The bound is tested before the narrowing cast, so a huge index cannot turn into a valid
      // member. With the six item names, key 5 gives 5 and key 6 gives -1.
      return key.as_unsigned() < names.size() ? static_cast<int>(key.as_unsigned()) : -1;
    default:
      return failed(codec::invalid_type(codec::unexpected_of(key), "field identifier"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Builds one item from members handed to it one by one.
class ItemBuilder {
 public:
  // A member other than the blob, from its buffered value.
  CodecResult<void> member(std::size_t i, const Value& v) {
    // Callers send index 5 to blob() and skip 6 and above, so the default case stands for index 4
    // alone. A new member needs its own case, or it would be read as transport hints.
    switch (i) {
      case 0:
        return codec::Codec<std::string>::read_value(v, item_.sender_peer_id);
      case 1:
        return codec::Codec<MailboxItemClass>::read_value(v, item_.item_class);
      case 2:
        return codec::Codec<std::optional<std::string>>::read_value(v, item_.item_id);
      case 3:
        return codec::Codec<std::optional<std::string>>::read_value(v, item_.message_id);
      default:
        return codec::Codec<std::optional<MailboxTransportHints>>::read_value(
            v, item_.transport_hints);
    }
  }
  // Hands out the item's own buffer, so the blob readers append bytes in place.
  core::Bytes& blob() { return item_.signal_blob; }
  // Moves the item out, so a builder serves for one item. Members that were not handed in keep the
  // values the item was constructed with.
  WebRtcMailboxItem take() { return std::move(item_); }

 private:
  WebRtcMailboxItem item_;
};

// One blob element, with the element rules of the general reader.
CodecResult<void> push_byte(const Value& element, core::Bytes& out) {
  // Decoding through the general codec gives a bad element, such as a text, the same error it gets
  // elsewhere; nothing is appended in that case.
  std::uint8_t b = 0;
  STREAM_TRY(codec::Codec<std::uint8_t>::read_value(element, b));
  out.push_back(b);
  return {};
}

// ---- CBOR ----

CodecResult<Value> value_at(codec::CborReader& r) {
  return codec::read_value(r);
}

// The common blob element: an unsigned integer below 256 in its one- or two-byte form, taken
// without building a value. Anything else is left for the general rules.
std::optional<std::uint8_t> take_small_unsigned(codec::CborReader& r) {
  // The bytes are inspected before anything is consumed, so a nullopt leaves the reader where it
  // was and the general path sees the whole element.
  core::ByteView rest = r.rest();
  if (rest.empty()) {
    return std::nullopt;
  }
  std::uint8_t first = rest[0];
  // In CBOR an initial byte from 0x00 to 0x17 is itself the value: 0x17 is 23.
  if (first < 0x18) {
    (void)r.read_raw(1, "");
    return first;
  }
  // 0x18 says that the value is in the next byte, so 0x18 0xC8 is 200. If that byte is absent, the
  // cut-off element is left for the general reader to report.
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
  // The scan runs over a view with its own offset and moves the reader once at the end, which
  // spares a reader call for each blob byte.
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
      // The element that stops the run is neither consumed nor counted off, so the caller's
      // has_next and general read still find it.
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
  // One entry per open container: the number of items still to come, or nullopt for an indefinite
  // length. For {1: [2, 3]} the map pushes 2, the run takes key 1, the array pushes another 2, the
  // run takes both elements, and then both entries are popped.
  std::vector<std::optional<std::uint64_t>> open;
  bool root = true;
  for (;;) {
    if (!open.empty()) {
      // Only a known count can be run down in bulk; in an indefinite container has_next has to
      // look for the end before each item.
      if (open.back()) {
        take_small_run(r, &*open.back(), nullptr);
      }
      auto more = r.has_next(open.back());
      STREAM_TRY(more);
      if (!*more) {
        open.pop_back();
        r.leave();
        continue;
      }
    } else if (!root) {
      // An empty stack means either that nothing has been read yet or that the item is complete;
      // root tells the two apart.
      return {};
    }
    root = false;
    if (take_small_unsigned(r)) {
      continue;
    }
    auto head = r.peek_head("an item");
    STREAM_TRY(head);
    if (head->major == codec::cbor::kArray || head->major == codec::cbor::kMap) {
      bool is_map = head->major == codec::cbor::kMap;
      auto count = is_map ? r.read_map_header() : r.read_array_header();
      STREAM_TRY(count);
      // Paired with the leave() made when the entry is popped. The walk has no call frame per
      // container, so a scope guard could not hold the level.
      STREAM_TRY(r.enter());
      if (*count && is_map) {
        // A map entry is two items, so the count is doubled and a map of 3 pushes 6. A count whose
        // double would overflow is more than an input could hold, so it is reported as input that
        // ends too soon.
        if (**count > UINT64_MAX / 2) {
          return failed(r.end_of_input("an item"));
        }
        open.emplace_back(**count * 2);
      } else {
        open.push_back(*count);
      }
      continue;
    }
    STREAM_TRY(value_at(r));
  }
}

CodecResult<void> read_blob_cbor(codec::CborReader& r, core::Bytes& out) {
  auto head = r.peek_head("a sequence");
  STREAM_TRY(head);
  if (head->major != codec::cbor::kArray) {
    // peek_head consumed nothing, so the whole value can still be read here to name its kind in
    // the error. If the value is itself malformed, that error comes first.
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), "a sequence"));
  }
  auto count = r.read_array_header();
  STREAM_TRY(count);
  codec::BudgetGuard level(r);
  STREAM_TRY(level.take());
  out.clear();
  if (*count) {
    // The count comes from the input and may be far larger than the data behind it, so the advance
    // reservation stops at 1,048,576 bytes; a longer blob grows as its elements arrive.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(**count, 1 << 20)));
  }
  for (;;) {
    // For 01 18C8 19012C with a count of 3, the run appends 1 and 200 and leaves the count at 1;
    // has_next then admits the third element, and 300 goes to push_byte to be judged.
    if (*count) {
      take_small_run(r, &**count, &out);
    }
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      return {};
    }
    // This serves arrays of indefinite length. With a known count, the run above has already taken
    // each small element up to here.
    if (auto small = take_small_unsigned(r)) {
      out.push_back(*small);
      continue;
    }
    auto element = value_at(r);
    STREAM_TRY(element);
    STREAM_TRY(push_byte(*element, out));
  }
}

CodecResult<WebRtcMailboxItem> read_item_cbor(codec::CborReader& r) {
  auto head = r.peek_head("an item");
  STREAM_TRY(head);
  ItemBuilder item;
  if (head->major == codec::cbor::kArray) {
    auto count = r.read_array_header();
    STREAM_TRY(count);
    codec::BudgetGuard level(r);
    STREAM_TRY(level.take());
    std::size_t i = 0;
    // The step is in the loop header so that each continue below also counts its element; i ends
    // as the array's real length.
    for (;; ++i) {
      auto more = r.has_next(*count);
      STREAM_TRY(more);
      if (!*more) {
        break;
      }
      if (i >= kItemMembers) {
        // Surplus elements are passed over rather than refused at once, so the error after the
        // loop can give the full length. A plain skip is enough, as check_item went over these
        // bytes in pass 1.
        STREAM_TRY(r.skip());
        continue;
      }
      if (i == kBlob) {
        STREAM_TRY(read_blob_cbor(r, item.blob()));
        continue;
      }
      auto v = value_at(r);
      STREAM_TRY(v);
      STREAM_TRY(item.member(i, *v));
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
  if (head->major != codec::cbor::kMap) {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), kItemExpecting));
  }
  auto count = r.read_map_header();
  STREAM_TRY(count);
  codec::BudgetGuard level(r);
  STREAM_TRY(level.take());
  // Marks members by index, not by the spelling of the key, so "item_id" and the unsigned key 2 in
  // one map count as a duplicate.
  std::array<bool, kItemMembers> seen{};
  for (;;) {
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      break;
    }
    auto key = value_at(r);
    STREAM_TRY(key);
    auto i = member_of_key(*key, kItemNames);
    STREAM_TRY(i);
    if (*i < 0) {
      STREAM_TRY(r.skip());
      continue;
    }
    auto m = static_cast<std::size_t>(*i);
    if (seen[m]) {
      return failed(codec::duplicate_field(kItemNames[m]));
    }
    seen[m] = true;
    if (m == kBlob) {
      STREAM_TRY(read_blob_cbor(r, item.blob()));
    } else {
      auto v = value_at(r);
      STREAM_TRY(v);
      STREAM_TRY(item.member(m, *v));
    }
  }
  // Only the sender and the blob are required in a map; the four members between them may be
  // absent. With both missing, the sender is the one reported.
  if (!seen[0]) {
    return failed(codec::missing_field(kItemNames[0]));
  }
  if (!seen[kBlob]) {
    return failed(codec::missing_field(kItemNames[kBlob]));
  }
  return item.take();
}

CodecResult<std::vector<WebRtcMailboxItem>> read_items_cbor(codec::CborReader& r) {
  auto head = r.peek_head("a sequence");
  STREAM_TRY(head);
  if (head->major != codec::cbor::kArray) {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), "a sequence"));
  }
  auto count = r.read_array_header();
  STREAM_TRY(count);
  codec::BudgetGuard level(r);
  STREAM_TRY(level.take());
  std::vector<WebRtcMailboxItem> items;
  for (;;) {
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      return items;
    }
    // The first item that fails ends the list, and the items read before it are dropped with the
    // local vector.
    auto item = read_item_cbor(r);
    STREAM_TRY(item);
    items.push_back(std::move(*item));
  }
}

// Pass 1: the variant named by the record, or the tag-finding error. Leaves `r` past the record.
CodecResult<std::size_t> find_tag_cbor(codec::CborReader& r) {
  auto head = r.peek_head("a map");
  STREAM_TRY(head);
  auto variant_of = [&](codec::CborReader& at) -> CodecResult<std::size_t> {
    auto tag = value_at(at);
    STREAM_TRY(tag);
    // The tag must be a text, although the key "kind" may also come as a byte string.
    if (!tag->is_text()) {
      return failed(codec::invalid_type(codec::unexpected_of(*tag), "variant identifier"));
    }
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
      if (kVariants[i] == tag->as_text()) {
        return i;
      }
    }
    return failed(codec::unknown_variant(tag->as_text(), kVariants));
  };
  if (head->major == codec::cbor::kArray) {
    auto count = r.read_array_header();
    STREAM_TRY(count);
    codec::BudgetGuard level(r);
    STREAM_TRY(level.take());
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      return failed(codec::missing_field(kKind));
    }
    auto variant = variant_of(r);
    STREAM_TRY(variant);
    // The elements after the tag are checked as well, so a malformed tail is refused before pass 2
    // builds anything.
    for (;;) {
      auto rest = r.has_next(*count);
      STREAM_TRY(rest);
      if (!*rest) {
        return variant;
      }
      STREAM_TRY(check_item(r));
    }
  }
  if (head->major != codec::cbor::kMap) {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v),
                                      "internally tagged enum WebRtcMailboxResponse"));
  }
  auto count = r.read_map_header();
  STREAM_TRY(count);
  codec::BudgetGuard level(r);
  STREAM_TRY(level.take());
  std::optional<std::size_t> variant;
  for (;;) {
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      break;
    }
    auto key = value_at(r);
    STREAM_TRY(key);
    bool is_kind = (key->is_text() && key->as_text() == kKind) ||
                   (key->is_bytes() && core::as_text(key->as_bytes()) == kKind);
    if (!is_kind) {
      // The value may hold the whole item list, so it is checked without being kept. The loop goes
      // on after the tag is found, to catch a second "kind" and damage further on.
      STREAM_TRY(check_item(r));
      continue;
    }
    if (variant) {
      return failed(codec::duplicate_field(kKind));
    }
    auto v = variant_of(r);
    STREAM_TRY(v);
    variant = *v;
  }
  if (!variant) {
    return failed(codec::missing_field(kKind));
  }
  return *variant;
}

// Pass 2 for a "signals" record.
CodecResult<WebRtcMailboxResponse> read_signals_body_cbor(codec::CborReader& r) {
  auto head = r.peek_head("a map");
  STREAM_TRY(head);
  MailboxSignals signals;
  if (head->major == codec::cbor::kArray) {
    auto count = r.read_array_header();
    STREAM_TRY(count);
    codec::BudgetGuard level(r);
    STREAM_TRY(level.take());
    // Called for its effect on the count: the tag has to be counted off before it is skipped. Pass
    // 1 has already shown that this element exists.
    STREAM_TRY(r.has_next(*count));
    STREAM_TRY(r.skip());  // the tag, judged in pass 1
    // Counts the elements after the tag. ["signals"] ends with 0 and ["signals", [], 7] with 2,
    // and both are refused; only 1 is accepted.
    std::size_t n = 0;
    for (;; ++n) {
      auto more = r.has_next(*count);
      STREAM_TRY(more);
      if (!*more) {
        break;
      }
      if (n == 0) {
        auto items = read_items_cbor(r);
        STREAM_TRY(items);
        signals.items = std::move(*items);
      } else {
        STREAM_TRY(r.skip());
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
  // No check for a map is needed, since pass 1 refused whatever is neither an array nor a map.
  auto count = r.read_map_header();
  STREAM_TRY(count);
  codec::BudgetGuard level(r);
  STREAM_TRY(level.take());
  bool seen = false;
  constexpr std::array<std::string_view, 1> kMembers{"items"};
  for (;;) {
    auto more = r.has_next(*count);
    STREAM_TRY(more);
    if (!*more) {
      break;
    }
    auto key = value_at(r);
    STREAM_TRY(key);
    bool is_kind = (key->is_text() && key->as_text() == kKind) ||
                   (key->is_bytes() && core::as_text(key->as_bytes()) == kKind);
    // The tag is taken out before member_of_key, which knows only "items". Pass 1 made sure that
    // there is exactly one.
    if (is_kind) {
      STREAM_TRY(r.skip());
      continue;
    }
    // With a single name in the list, the unsigned key 0 also means "items" and key 1 is skipped.
    // A key of another kind, such as a negative integer, fails here although pass 1 let it
    // through.
    auto i = member_of_key(*key, kMembers);
    STREAM_TRY(i);
    if (*i < 0) {
      STREAM_TRY(r.skip());
      continue;
    }
    if (seen) {
      return failed(codec::duplicate_field("items"));
    }
    seen = true;
    auto items = read_items_cbor(r);
    STREAM_TRY(items);
    signals.items = std::move(*items);
  }
  if (!seen) {
    return failed(codec::missing_field("items"));
  }
  return WebRtcMailboxResponse{std::move(signals)};
}

// ---- JSON ----

// Passes over one value under the reader's nesting allowance, as buffering it would: the
// general reader refuses a document nested deeper than its limit even inside unknown members.
// The recursion is bounded by that allowance (128 levels).
CodecResult<void> skip_bounded(codec::JsonReader& r) {
  // Looks at the first character only; scalars, and whatever is no valid value, go to skip_value
  // at the end.
  int c = r.peek();
  if (c == '[') {
    STREAM_TRY(r.begin_array(""));
    for (;;) {
      auto more = r.next_element();
      STREAM_TRY(more);
      if (!*more) {
        return r.end_array();
      }
      STREAM_TRY(skip_bounded(r));
    }
  }
  if (c == '{') {
    STREAM_TRY(r.begin_object(""));
    for (;;) {
      auto key = r.next_key();
      STREAM_TRY(key);
      if (!*key) {
        return r.end_object();
      }
      STREAM_TRY(skip_bounded(r));
    }
  }
  return r.skip_value();
}

CodecResult<Value> value_at(codec::JsonReader& r) {
  return codec::read_value(r);
}

CodecResult<void> read_blob_json(codec::JsonReader& r, core::Bytes& out) {
  if (r.peek() != '[') {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), "a sequence"));
  }
  STREAM_TRY(r.begin_array("a sequence"));
  out.clear();
  for (;;) {
    auto more = r.next_element();
    STREAM_TRY(more);
    if (!*more) {
      break;
    }
    int c = r.peek();
    if (c >= '0' && c <= '9') {
      // The common element; a refusal is worded as the buffered rules word it, without the
      // position (members read from a buffer carry none).
      auto small = r.read_unsigned(255, "u8");
      // The error is built anew from its kind and message alone, which drops the position.
      if (!small) {
        return failed(codec::CodecError(small.error().kind(), small.error().message()));
      }
      out.push_back(static_cast<std::uint8_t>(*small));
      continue;
    }
    // A minus sign does not settle the outcome, so the number is parsed first and its kind
    // decides. What is not an unsigned value below 256 is rebuilt as a Value of the same kind, so
    // that push_byte words the refusal.
    if (c == '-') {
      auto number = r.read_number("u8");
      STREAM_TRY(number);
      if (number->kind == codec::JsonReader::Number::Kind::Unsigned && number->u < 256) {
        out.push_back(static_cast<std::uint8_t>(number->u));
        continue;
      }
      Value element = number->kind == codec::JsonReader::Number::Kind::Unsigned ? Value(number->u)
                      : number->kind == codec::JsonReader::Number::Kind::Signed
                          ? Value::integer(number->i)
                          : Value(number->f);
      STREAM_TRY(push_byte(element, out));
      continue;
    }
    auto element = value_at(r);
    STREAM_TRY(element);
    STREAM_TRY(push_byte(*element, out));
  }
  return r.end_array();
}

CodecResult<WebRtcMailboxItem> read_item_json(codec::JsonReader& r) {
  ItemBuilder item;
  int c = r.peek();
  if (c == '[') {
    STREAM_TRY(r.begin_array(kItemExpecting));
    std::size_t i = 0;
    for (;; ++i) {
      auto more = r.next_element();
      STREAM_TRY(more);
      if (!*more) {
        break;
      }
      if (i >= kItemMembers) {
        // Pass 1 over JSON stops at the tag and may not have seen this text, so the nesting limit
        // has to be applied here.
        STREAM_TRY(skip_bounded(r));
      } else if (i == kBlob) {
        STREAM_TRY(read_blob_json(r, item.blob()));
      } else {
        auto v = value_at(r);
        STREAM_TRY(v);
        STREAM_TRY(item.member(i, *v));
      }
    }
    STREAM_TRY(r.end_array());
    if (i > kItemMembers) {
      return failed(codec::invalid_length(i, codec::elements_in_sequence(kItemMembers)));
    }
    // An array of 3 elements is reported with 5, the place of the missing blob, and an empty one
    // with 0, the place of the sender.
    if (i < kItemMembers) {
      return failed(codec::invalid_length(i == 0 ? 0 : kBlob, kItemLength));
    }
    return item.take();
  }
  if (c != '{') {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), kItemExpecting));
  }
  STREAM_TRY(r.begin_object(kItemExpecting));
  std::array<bool, kItemMembers> seen{};
  for (;;) {
    auto key = r.next_key();
    STREAM_TRY(key);
    if (!*key) {
      break;
    }
    int m = -1;
    // JSON keys match by name alone. A key "5" is an unknown member here, unlike the unsigned key
    // 5 in CBOR.
    for (std::size_t i = 0; i < kItemMembers; ++i) {
      if (kItemNames[i] == **key) {
        m = static_cast<int>(i);
      }
    }
    if (m < 0) {
      STREAM_TRY(skip_bounded(r));
      continue;
    }
    auto mi = static_cast<std::size_t>(m);
    if (seen[mi]) {
      return failed(codec::duplicate_field(kItemNames[mi]));
    }
    seen[mi] = true;
    if (mi == kBlob) {
      STREAM_TRY(read_blob_json(r, item.blob()));
    } else {
      auto v = value_at(r);
      STREAM_TRY(v);
      STREAM_TRY(item.member(mi, *v));
    }
  }
  // The object is closed before the required members are checked, so a syntax error at its end is
  // reported ahead of a missing field.
  STREAM_TRY(r.end_object());
  if (!seen[0]) {
    return failed(codec::missing_field(kItemNames[0]));
  }
  if (!seen[kBlob]) {
    return failed(codec::missing_field(kItemNames[kBlob]));
  }
  return item.take();
}

CodecResult<std::vector<WebRtcMailboxItem>> read_items_json(codec::JsonReader& r) {
  if (r.peek() != '[') {
    auto v = value_at(r);
    STREAM_TRY(v);
    return failed(codec::invalid_type(codec::unexpected_of(*v), "a sequence"));
  }
  STREAM_TRY(r.begin_array("a sequence"));
  std::vector<WebRtcMailboxItem> items;
  for (;;) {
    auto more = r.next_element();
    STREAM_TRY(more);
    if (!*more) {
      break;
    }
    auto item = read_item_json(r);
    STREAM_TRY(item);
    items.push_back(std::move(*item));
  }
  STREAM_TRY(r.end_array());
  return items;
}

// Pass 1 over JSON: true when the record is a well-formed "signals" answer shape as far as its
// tag goes. Any tag problem, or another variant, leaves the text to the general reader, which
// reports it with its own positioned text.
bool is_signals_json(std::string_view text) {
  codec::JsonReader r(text);
  int c = r.peek();
  if (c == '[') {
    // value_or(false) treats a read error and an empty array alike: both give false and leave the
    // text to the general reader.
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

CodecResult<WebRtcMailboxResponse> read_signals_body_json(std::string_view text) {
  codec::JsonReader r(text);
  MailboxSignals signals;
  if (r.peek() == '[') {
    STREAM_TRY(r.begin_array(""));
    // Steps onto the tag, which is_signals_json has already matched, so the elements counted below
    // start after it.
    STREAM_TRY(r.next_element());
    STREAM_TRY(skip_bounded(r));  // the tag
    std::size_t n = 0;
    for (;; ++n) {
      auto more = r.next_element();
      STREAM_TRY(more);
      if (!*more) {
        break;
      }
      if (n == 0) {
        auto items = read_items_json(r);
        STREAM_TRY(items);
        signals.items = std::move(*items);
      } else {
        STREAM_TRY(skip_bounded(r));
      }
    }
    STREAM_TRY(r.end_array());
    // Text after the value is refused before the element count is judged, so it wins over a
    // missing or surplus element.
    STREAM_TRY(r.finish());
    if (n == 0) {
      return failed(codec::invalid_length(0, kSignalsLength));
    }
    if (n > 1) {
      return failed(codec::invalid_length(n, codec::elements_in_sequence(1)));
    }
    return WebRtcMailboxResponse{std::move(signals)};
  }
  STREAM_TRY(r.begin_object(""));
  bool seen = false;
  bool tagged = false;
  for (;;) {
    auto key = r.next_key();
    STREAM_TRY(key);
    if (!*key) {
      break;
    }
    if (**key == kKind) {
      if (tagged) {
        // A repeated tag carries the position in the text, while a repeated "items" below is
        // reported without one, as member errors are.
        return failed(r.positioned(codec::duplicate_field(kKind)));
      }
      tagged = true;
      STREAM_TRY(skip_bounded(r));
      continue;
    }
    if (**key != "items") {
      STREAM_TRY(skip_bounded(r));
      continue;
    }
    if (seen) {
      return failed(codec::duplicate_field("items"));
    }
    seen = true;
    auto items = read_items_json(r);
    STREAM_TRY(items);
    signals.items = std::move(*items);
  }
  STREAM_TRY(r.end_object());
  STREAM_TRY(r.finish());
  if (!seen) {
    return failed(codec::missing_field("items"));
  }
  return WebRtcMailboxResponse{std::move(signals)};
}

#undef STREAM_TRY

}  // namespace

std::optional<CodecResult<WebRtcMailboxResponse>> read_signals_cbor(codec::CborReader& reader) {
  // Pass 1 runs on a copy, so that the original still stands at the start of the record for pass 2
  // or for the general reader.
  codec::CborReader scan = reader;
  auto variant = find_tag_cbor(scan);
  if (!variant) {
    // On a tag error the caller's reader moves to where the scan stopped, as if it had done the
    // reading itself.
    reader = scan;
    return CodecResult<WebRtcMailboxResponse>(failed(std::move(variant).error()));
  }
  if (*variant != kSignals) {
    return std::nullopt;
  }
  // Errors from this pass go through fix_length_text; those from the tag search above are returned
  // as they are.
  auto out = read_signals_body_cbor(reader);
  if (!out) {
    return CodecResult<WebRtcMailboxResponse>(failed(fix_length_text(std::move(out).error())));
  }
  return out;
}

std::optional<CodecResult<WebRtcMailboxResponse>> read_signals_json(std::string_view text) {
  // False covers another variant as well as a broken tag, so nullopt does not mean that the text
  // is valid.
  if (!is_signals_json(text)) {
    return std::nullopt;
  }
  auto out = read_signals_body_json(text);
  if (!out) {
    return CodecResult<WebRtcMailboxResponse>(failed(fix_length_text(std::move(out).error())));
  }
  return out;
}

}  // namespace halvo::records::detail
