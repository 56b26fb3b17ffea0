// The two-pass "put" reader of WebRtcMailboxRequest against the general buffered reader: same
// records, same refusals, the reader left at the same place.
#include <gtest/gtest.h>

#include <random>

#include "codec/value.h"
#include "core/hex.h"
#include "records/mailbox_request.h"
#include "value_builders.h"

namespace halvo::records {
namespace {

using codec::Value;
using namespace testing;  // the value builders
using Sum = std::variant<MailboxPut, MailboxGet>;

// Checks one input; `trailing` bytes after it show where each reader stops.
void expect_same(const core::Bytes& bytes, const std::string& name) {
  core::Bytes input = bytes;
  // One more byte, a complete CBOR null, follows the input. If a cut-off input makes a reader run
  // into it, both readers meet the same byte and must still agree.
  input.push_back(0xF6);
  codec::CborReader a(input);
  auto streamed = WebRtcMailboxRequest::deserialize_cbor(a);
  codec::CborReader b(input);
  auto general = codec::read<Sum>(b);
  // The message shows the error of whichever reader refused. A failed ASSERT leaves only this
  // helper, so callers that loop have to check for it themselves.
  ASSERT_EQ(streamed.has_value(), general.has_value())
      << name << " " << core::hex_encode(bytes) << ": "
      << (streamed ? general.error().text() : streamed.error().text());
  if (streamed) {
    EXPECT_EQ(streamed->value, *general) << name;
  } else {
    EXPECT_EQ(streamed.error().message(), general.error().message()) << name;
  }
  // Also compared after a refusal, so the two readers must give up at the same position as well as
  // with the same message.
  EXPECT_EQ(a.rest().size(), b.rest().size()) << name;
}

// A put with every member, in the writer's order, with `kind` where `kind_at` says.
Value full_put(std::size_t kind_at = 0) {
  // The blob holds values on both sides of a change in CBOR integer size: up to 23 fits in one
  // byte, 24 to 255 takes two.
  std::vector<std::pair<Value, Value>> entries = {
      {"protocol_version", "/halvo/mailbox/2.0.0"},
      {"class", "message"},
      {"recipient_peer_id", "R"},
      {"sender_peer_id", "S"},
      {"signal_blob", int_seq({0, 1, 23, 24, 255})},
      {"message_id", "m"},
      {"transport_hints", map_of({{"created_at", "c"}, {"expires_at", "e"}})},
      {"created_at", "c"},
      {"expires_at", "e"}};
  // Valid positions run from 0 to 9, and 9 appends at the end. At 5 the tag follows signal_blob,
  // so the blob is met before it is known whether the request is a put.
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(kind_at), {"kind", "put"});
  Value m = Value::map();
  for (auto& [k, v] : entries) {
    m.insert(k, v);
  }
  return m;
}

std::vector<std::pair<std::string, Value>> cases() {
  // Leaves out class, message_id and transport_hints, the members a put can do without.
  const Value required = map_of({{"kind", "put"},
                                 {"protocol_version", "p"},
                                 {"recipient_peer_id", "R"},
                                 {"sender_peer_id", "S"},
                                 {"signal_blob", int_seq({})},
                                 {"created_at", "c"},
                                 {"expires_at", "e"}});
  // Appends to a copy of the required members. A key that is already there becomes a second entry,
  // which is how "blob twice" is made.
  auto with = [&](std::initializer_list<std::pair<Value, Value>> extra) {
    Value m = required;
    for (const auto& [k, v] : extra) {
      m.insert(k, v);
    }
    return m;
  };
  // No row says whether it should be accepted; the general reader decides and the streaming one
  // must follow. Numeric keys count the members in writing order without the tag, so 0 is
  // protocol_version and 4 is signal_blob, and 99 matches none. In the array form the tag comes
  // first and the nine members follow by position. The blob elements 256 and -1 lie just outside
  // the range of a byte.
  return {
      {"full", full_put()},
      {"kind in the middle", full_put(5)},
      {"kind last", full_put(9)},
      {"required only", required},
      {"class null", with({{"class", Value::none()}})},
      {"class unknown", with({{"class", "letter"}})},
      {"message_id null", with({{"message_id", Value::none()}})},
      {"blob twice", with({{"signal_blob", int_seq({1})}})},
      {"unknown members", with({{"x", map_of({{"y", seq_of({1.5, true, Value::none()})}})}})},
      {"index keys", map_of({{"kind", "put"},
                             {Value(0u), "p"},
                             {Value(2u), "R"},
                             {Value(3u), "S"},
                             {Value(4u), int_seq({7})},
                             {Value(7u), "c"},
                             {Value(8u), "e"},
                             {Value(99u), 1}})},
      {"bytes keys", map_of({{Value(core::to_bytes("kind")), "put"},
                             {Value(core::to_bytes("protocol_version")), core::to_bytes("p")},
                             {Value(core::to_bytes("signal_blob")), int_seq({3})}})},
      {"float key", with({{Value(0.5), 1}})},
      {"no blob", map_of({{"kind", "put"}, {"protocol_version", "p"}})},
      {"no sender", map_of({{"kind", "put"},
                            {"protocol_version", "p"},
                            {"recipient_peer_id", "R"},
                            {"signal_blob", int_seq({})}})},
      {"blob byte string", with({{"signal_blob", core::Bytes{1, 2}}})},
      {"blob element 256", map_of({{"kind", "put"}, {"signal_blob", int_seq({1, 256})}})},
      {"blob element -1", map_of({{"kind", "put"}, {"signal_blob", int_seq({-1})}})},
      {"blob element text", map_of({{"kind", "put"}, {"signal_blob", seq_of({"x"})}})},
      {"blob element bool", map_of({{"kind", "put"}, {"signal_blob", seq_of({true})}})},
      {"blob not array", map_of({{"kind", "put"}, {"signal_blob", 5}})},
      {"protocol not text", with({{"protocol_version", 5}})},
      {"array form",
       seq_of({"put", "p", "signal", "R", "S", int_seq({1, 2}), "m", Value::none(), "c", "e"})},
      {"array form short", seq_of({"put", "p", "signal", "R", "S", int_seq({1, 2})})},
      {"array form long",
       seq_of({"put", "p", "signal", "R", "S", int_seq({1}), "m", Value::none(), "c", "e", 1})},
      {"array form tag only", seq_of({"put"})},
      {"array form bad blob", seq_of({"put", "p", "signal", "R", "S", "blob"})},
      {"get", map_of({{"kind", "get"},
                      {"protocol_version", "p"},
                      {"requester_peer_id", "R"},
                      {"ack_item_ids", seq_of({"a"})},
                      {"created_at", "c"}})},
      {"kind twice", map_of({{"kind", "put"}, {"kind", "put"}})},
      {"kind unknown", map_of({{"kind", "post"}})},
      {"kind not text", map_of({{"kind", 1}})},
      {"no kind", map_of({{"protocol_version", "p"}})},
      {"empty array", Value::sequence()},
      {"scalar", Value(3)},
  };
}

TEST(MailboxRequestStream, CborMatchesTheGeneralReader) {
  for (const auto& [name, value] : cases()) {
    expect_same(cbor_of(value), name);
  }
  // The writer's own output, with a blob of every byte value.
  core::Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  WebRtcMailboxRequest put{MailboxPut{"/halvo/mailbox/2.0.0", MailboxItemClass::Message, "R", "S",
                                      all, "m", std::nullopt, "c", "e"}};
  core::Bytes bytes;
  put.serialize_cbor(bytes);
  expect_same(bytes, "written");
  // Indefinite maps in a skipped member: a key without its value before the break is refused.
  const core::Bytes head = core::hex_decode("bf646b696e64637075746178bf").value();
  // The head is the same for every tail, so the inputs differ only in how the open maps continue
  // and end.
  for (std::string_view rest : {"616161626162ffff", "6161ffff", "61616162ffff", "ff"}) {
    core::Bytes b = head;
    const core::Bytes tail = core::hex_decode(rest).value();
    b.insert(b.end(), tail.begin(), tail.end());
    expect_same(b, "indefinite " + std::string(rest));
  }
  // Compares with the original record and not with the other reader, since two readers sharing a
  // mistake would still agree with each other.
  codec::CborReader r(bytes);
  auto back = WebRtcMailboxRequest::deserialize_cbor(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, put);
}

TEST(MailboxRequestStream, MutatedInputsMatchTheGeneralReader) {
  // The seed is fixed and this generator's sequence is set by the C++ standard, so a failing round
  // number has the same random draws behind it on the next run.
  std::mt19937 rng(35);
  std::vector<core::Bytes> seeds;
  for (const auto& [name, value] : cases()) {
    seeds.push_back(cbor_of(value));
  }
  for (int round = 0; round < 20000; ++round) {
    // Takes a copy, so the mutation does not build up in the seed and every round starts from an
    // undamaged encoding.
    core::Bytes b = seeds[rng() % seeds.size()];
    testing::mutate_bytes(rng, b);
    expect_same(b, "round " + std::to_string(round));
    // Stops at the first fatal mismatch, as the ASSERT in the helper cannot end this loop.
    // Non-fatal mismatches are recorded and the rounds go on.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

TEST(MailboxRequestStream, NestingBudgetHoldsInSkippedMembers) {
  // An unknown member nested deeper than the budget is refused, as buffering refuses it.
  for (int depth : {10, 200, 300}) {
    Value deep = Value::sequence();
    // Wraps the previous value in a new array on each pass, starting from an empty one, so depth
    // 10 gives eleven arrays inside each other. Moving avoids copying the whole nest every time.
    for (int i = 0; i < depth; ++i) {
      Value outer = Value::sequence();
      outer.push(std::move(deep));
      deep = std::move(outer);
    }
    Value m = map_of({{"kind", "put"}, {"signal_blob", int_seq({})}});
    // The deep value goes in after the tag and the blob, under a key that a put does not know, so
    // it is met while skipping and not while reading a member.
    m.insert(Value("x"), std::move(deep));
    expect_same(cbor_of(m), "depth " + std::to_string(depth));
  }
}

}  // namespace
}  // namespace halvo::records
