// Internal: two-pass CBOR reading of records tagged by a "kind" member whose variants carry one
// large byte blob (mailbox requests and answers).
//
// The general reader of such a record buffers the whole item as a value tree to find "kind", and
// a buffered blob costs one value (dozens of bytes) per blob byte. These helpers take the same
// inputs with the same results and errors in two passes: the first finds the variant and refuses
// what buffering would refuse, keeping nothing; the second reads the known variant's members in
// place, the blob straight into bytes and every other member buffered on its own, with the rules
// the general reader applies to a buffered body.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/members.h"
#include "codec/value.h"
#include "core/try.h"

namespace halvo::records::detail {

// Passes over one item and refuses exactly what buffering it would refuse (tags, unsupported
// simple values, bad UTF-8, integers out of range, the nesting budget), without keeping it:
// containers are walked with an explicit stack, and each scalar is decoded on its own and
// dropped, so the cost is at most one copy of one text or byte string at a time.
[[nodiscard]] codec::CodecResult<void> check_cbor_item(codec::CborReader& r);

// A byte blob (an array of integers 0..255) with the rules of a buffered std::vector<uint8_t>;
// the common one- and two-byte elements are taken in one scan without building values.
[[nodiscard]] codec::CodecResult<void> read_cbor_blob(codec::CborReader& r, core::Bytes& out);

// Pass 1: the index in `variants` named by the record at `r`, or the error the general
// kind-tag finder gives ("internally tagged enum <type_name>" for a record that is neither a
// map nor an array). Leaves `r` past the record.
[[nodiscard]] codec::CodecResult<std::size_t> find_kind_tag_cbor(
    codec::CborReader& r, std::string_view type_name, std::span<const std::string_view> variants);

// Pass 2: the members of variant R from the record at `r` (a map with "kind" anywhere, or an
// array whose first element is the tag), as the general reader reads R from the buffered body:
// map keys are texts, byte strings or member indexes; a member given twice, a missing required
// member, a short or long array fail as there. Member `blob_member` is read with
// read_cbor_blob into `blob`, the others through their buffered-value readers.
template <codec::Record R>
codec::CodecResult<void> read_kind_tagged_body_cbor(codec::CborReader& r, R& out,
                                                    std::size_t blob_member, core::Bytes& blob) {
  const auto& table = R::codec_table();
  const auto& members = table.members();
  auto member = [&](std::size_t i) -> codec::CodecResult<void> {
    if (i == blob_member) {
      return read_cbor_blob(r, blob);
    }
    HALVO_TRY_ASSIGN(auto v, codec::read_value(r));
    return members[i].read_value(v, out);
  };
  HALVO_TRY_ASSIGN(auto head, r.peek_head("a map"));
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
      if (n < members.size()) {
        HALVO_TRY(member(n));
      } else {
        HALVO_TRY(r.skip());
      }
    }
    for (std::size_t i = n; i < members.size(); ++i) {
      if (!(members[i].flags & codec::kDefault)) {
        return std::unexpected(codec::invalid_length(i, table.expecting_with_count()));
      }
    }
    if (n > members.size()) {
      return std::unexpected(codec::invalid_length(n, table.expecting_in_sequence()));
    }
    return {};
  }
  HALVO_TRY_ASSIGN(auto count, r.read_map_header());
  codec::BudgetGuard level(r);
  HALVO_TRY(level.take());
  codec::detail::SeenSet seen(members.size());
  for (;;) {
    HALVO_TRY_ASSIGN(auto more, r.has_next(count));
    if (!more) {
      break;
    }
    HALVO_TRY_ASSIGN(auto key, codec::read_value(r));
    int i = -1;
    std::string_view name;
    switch (key.kind()) {
      case codec::Value::Kind::Text:
        name = key.as_text();
        break;
      case codec::Value::Kind::Bytes:
        name = core::as_text(key.as_bytes());
        break;
      case codec::Value::Kind::Unsigned:
        if (key.as_unsigned() < members.size()) {
          i = static_cast<int>(key.as_unsigned());
        } else if (table.denies_unknown()) {
          return std::unexpected(codec::invalid_value(
              codec::unexpected_of(key), "field index 0 <= i < " + std::to_string(members.size())));
        }
        break;
      default:
        return std::unexpected(codec::invalid_type(codec::unexpected_of(key), "field identifier"));
    }
    const bool named = key.kind() != codec::Value::Kind::Unsigned;
    if (named && name == "kind") {
      HALVO_TRY(r.skip());  // the tag, judged in pass 1
      continue;
    }
    if (named) {
      i = table.find(name);
      if (i < 0 && table.denies_unknown()) {
        return std::unexpected(codec::unknown_field(name, table.names()));
      }
    }
    if (i < 0) {
      HALVO_TRY(r.skip());
      continue;
    }
    const auto m = static_cast<std::size_t>(i);
    if (seen.test(m)) {
      return std::unexpected(codec::duplicate_field(members[m].name));
    }
    seen.set(m);
    HALVO_TRY(member(m));
  }
  return codec::detail::check_missing(table, seen);
}

}  // namespace halvo::records::detail
