// Random corruptions of valid inputs through every reader: nothing may crash, hang or read out of
// bounds (the sanitizer build runs these too), and whatever a reader accepts must write back to
// something it accepts again with the same meaning.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/members.h"
#include "codec/tagged.h"
#include "codec/value.h"

namespace halvo::codec {
namespace {

struct Inner {
  std::string name;
  std::vector<std::uint8_t> blob;
  static const RecordTable<Inner>& codec_table() {
    static const RecordTable<Inner> table{
        "Inner", {field<&Inner::name>("name"), field<&Inner::blob>("blob", kDefault)}};
    return table;
  }
};

struct Outer {
  std::int64_t n = 0;
  std::uint32_t w = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<Inner> inner;
  Value extra;
  static const RecordTable<Outer>& codec_table() {
    // inner has kOmit without kDefault. An empty one is not written, so the rereads below succeed
    // only if a missing optional reads as empty.
    static const RecordTable<Outer> table{
        "Outer",
        {field<&Outer::n>("n"), field<&Outer::w>("w"), field<&Outer::flag>("flag", kDefault),
         field<&Outer::list>("list"), field<&Outer::inner>("inner", kOmit),
         field<&Outer::extra>("extra", kDefault)}};
    return table;
  }
};

// The values reach different encodings: n needs an eight-byte CBOR argument, 24 is the first
// integer with an extra byte, the second list entry is a two-byte UTF-8 character, and the quote
// in the third must be escaped in JSON.
Outer sample() {
  Outer o;
  o.n = -1234567890123;
  o.w = 70000;
  o.flag = true;
  o.list = {"a", "\xc3\xa9", "x\"y"};
  o.inner = Inner{"in", {0, 24, 255}};
  o.extra = parse_json_value(R"({"k":[1,-2,2.5,null,true,"s",{"z":{}}]})").value();
  return o;
}

// Makes one change per call: overwrite, delete, insert or cut short. Being a template on the
// container, it serves both core::Bytes and std::string.
template <class Bytes>
void mutate(Bytes& data, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  // size() - 1 would wrap around for empty data, so that case only adds a byte. It can arise,
  // because the last branch may cut the data down to nothing.
  if (data.empty()) {
    data.push_back(static_cast<typename Bytes::value_type>(byte(rng)));
    return;
  }
  std::uniform_int_distribution<std::size_t> at(0, data.size() - 1);
  switch (op(rng)) {
    case 0:
      data[at(rng)] = static_cast<typename Bytes::value_type>(byte(rng));
      break;
    case 1:
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(at(rng)));
      break;
    case 2:
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at(rng)),
                  static_cast<typename Bytes::value_type>(byte(rng)));
      break;
    default:
      // The new size is at most size() - 1, so this shortens the data and never pads it.
      data.resize(at(rng));
  }
}

TEST(Mutation, CborReadersSurviveCorruptInput) {
  const core::Bytes original = to_cbor(sample());
  ASSERT_TRUE(from_cbor<Outer>(original).has_value());
  // The fixed seed repeats the same inputs with a given standard library, so a failure can be
  // reproduced.
  std::mt19937 rng(1234);
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    core::Bytes data = original;
    // One to three changes, depending on the round: round 0 makes one, round 2 makes three.
    for (int k = 1 + round % 3; k > 0; --k) {
      mutate(data, rng);
    }
    auto record = from_cbor<Outer>(data);
    if (record) {
      ++accepted;
      auto again = from_cbor<Outer>(to_cbor(*record));
      ASSERT_TRUE(again.has_value()) << again.error().text();
      // The encodings are compared because Outer has no operator==.
      EXPECT_EQ(to_cbor(*again), to_cbor(*record));
    }
    // The same bytes are also read as a generic value, since input that is no Outer may still be
    // well-formed CBOR.
    auto value = parse_cbor_value(data);
    if (value) {
      core::Bytes written;
      CborWriter w(written);
      write_cbor(*value, w);
      auto back = parse_cbor_value(written);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, *value);
    }
    CborReader skipper(data);
    (void)skipper.skip();
    // The nesting budget must be back at its starting value whether skip succeeded or stopped
    // partway.
    EXPECT_EQ(skipper.budget(), kDefaultBudget);
  }
  // Without this, the test would pass even if no input were accepted and the round-trip checks for
  // records never ran.
  EXPECT_GT(accepted, 0u);
}

TEST(Mutation, JsonReadersSurviveCorruptInput) {
  const std::string original = to_json(sample());
  ASSERT_TRUE(from_json<Outer>(original).has_value());
  std::mt19937 rng(99);
  std::size_t accepted = 0;
  const std::string alphabet = "{}[],:\"\\ -.0123456789eEnultrfasx\x01\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string data = original;
    for (int k = 1 + round % 3; k > 0; --k) {
      mutate(data, rng);
      // Even rounds also place a character from the JSON-flavoured alphabet. The emptiness check
      // protects the modulo by data.size(), since mutate may have removed everything.
      if (round % 2 == 0 && !data.empty()) {
        data[rng() % data.size()] = alphabet[rng() % alphabet.size()];
      }
    }
    auto record = from_json<Outer>(data);
    if (record) {
      ++accepted;
      auto again = from_json<Outer>(to_json(*record));
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_EQ(to_json(*again), to_json(*record));
    }
    auto value = parse_json_value(data);
    if (value) {
      // AsStored keeps the parsed order of entries, so a second pass can be compared with this
      // text character by character.
      auto text = to_json_string(*value, JsonStyle::Compact, MapOrder::AsStored);
      ASSERT_TRUE(text.has_value());
      auto back = parse_json_value(*text);
      ASSERT_TRUE(back.has_value()) << *text;
      EXPECT_EQ(to_json_string(*back, JsonStyle::Compact, MapOrder::AsStored).value(), *text);
    }
    JsonReader skipper(data);
    (void)skipper.skip_value();
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace halvo::codec
