/*
 * Checks how a std::variant is written and read when its SumTraits choose one of two tagging
 * styles. With Kind, as in Req, the variant's name is a kind entry among the members; with
 * External, as in Sync, the name is the single key of a map around them. The tag selects the
 * alternative by its position in names, and that alternative's codec_table() then handles the
 * members. The tests cover JSON, CBOR and buffered Values, including tags that come last, list
 * forms and refused shapes.
 */
#include <array>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "codec/tagged.h"
#include "codec_test_util.h"

namespace halvo::codec {
namespace {

using test::hex;
using test::to_hex;

struct Push {
  std::string key;
  std::uint16_t port = 0;
  static const RecordTable<Push>& codec_table() {
    // The third argument is the name that error texts use for this record, as in "expected struct
    // variant Req::Push with 2 elements".
    static const RecordTable<Push> table{
        "Push", {field<&Push::key>("key"), field<&Push::port>("port")}, "struct variant Req::Push"};
    return table;
  }
  friend bool operator==(const Push&, const Push&) = default;
};

// With an empty table, members in a map are unknown and get skipped, but a list must have nothing
// after the tag.
struct Ping {
  static const RecordTable<Ping>& codec_table() {
    static const RecordTable<Ping> table{"Ping", {}};
    return table;
  }
  friend bool operator==(const Ping&, const Ping&) = default;
};

using Req = std::variant<Ping, Push>;

}  // namespace

template <>
struct SumTraits<Req> {
  static constexpr std::string_view type_name = "Req";
  // Names pair with the alternatives by position, so this order must follow the variant: ping is
  // Ping at 0 and push is Push at 1.
  static constexpr std::array<std::string_view, 2> names{"ping", "push"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};

// Ping is listed twice, so only the index tells Pull from Stop, and the tests build values with
// std::in_place_index. The type is spelled out because the alias Sync is declared further down.
template <>
struct SumTraits<std::variant<Ping, Push, Ping>> {
  static constexpr std::string_view type_name = "Sync";
  static constexpr std::array<std::string_view, 3> names{"Pull", "Push", "Stop"};
  static constexpr SumTagging tagging = SumTagging::External;
};

namespace {

using Sync = std::variant<Ping, Push, Ping>;

struct Row {
  const char* text;
  const char* error;  // "" when it reads
  std::size_t variant;
};

TEST(KindTag, JsonMapsAndLists) {
  // The tag may come after the members, so its position in the map does not matter. In a list it
  // is the first element and is not counted, which is why ["push","k"] is reported as length 1.
  // Errors in the tag carry a line and column, while errors in the members, such as port 70000 for
  // a u16, come without one.
  const Row rows[] = {
      {R"({"kind":"push","key":"k","port":1})", "", 1},
      {R"({"key":"k","port":1,"kind":"push"})", "", 1},
      {R"({"kind":"ping","anything":[1,{}]})", "", 0},
      {R"(["push","k",7])", "", 1},
      {R"(["ping"])", "", 0},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence", 0},
      {R"(["push","k"])", "invalid length 1, expected struct variant Req::Push with 2 elements", 0},
      {R"({"kind":"push","kind":"push"})", "duplicate field `kind` at line 1 column 22", 0},
      {R"({"key":"k"})", "missing field `kind` at line 1 column 11", 0},
      {R"([])", "missing field `kind` at line 1 column 1", 0},
      {R"({"kind":"pull"})",
       "unknown variant `pull`, expected `ping` or `push` at line 1 column 14", 0},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
       0},
      {R"("push")",
       "invalid type: string \"push\", expected internally tagged enum Req at line 1 "
       "column 6",
       0},
      {R"({"kind":"push","key":"k","port":70000})", "invalid value: integer `70000`, expected u16",
       0},
      {R"({"kind":"push","key":"k","port":1,"key":"j"})", "duplicate field `key`", 0},
  };
  for (const auto& row : rows) {
    auto r = from_json<Req>(row.text);
    if (*row.error == 0) {
      ASSERT_TRUE(r.has_value()) << row.text << ": " << r.error().text();
      EXPECT_EQ(r->index(), row.variant) << row.text;
    } else {
      ASSERT_FALSE(r.has_value()) << row.text;
      EXPECT_EQ(r.error().text(), row.error) << row.text;
    }
  }
  EXPECT_EQ(to_json(Req(Push{"k", 3})), R"({"kind":"push","key":"k","port":3})");
  EXPECT_EQ(to_json(Req(Ping{})), R"({"kind":"ping"})");
}

TEST(KindTag, CborAndBufferedForms) {
  auto bytes = to_cbor(Req(Push{"k", 3}));
  // a3 counts the tag together with the two members of Push, and the tag is written first.
  EXPECT_EQ(to_hex(bytes),
            "a3"
            "646b696e64"
            "6470757368"
            "636b6579"
            "616b"
            "64706f7274"
            "03");
  EXPECT_EQ(std::get<Push>(from_cbor<Req>(bytes).value()), (Push{"k", 3}));
  // Tag last, and a list form.
  EXPECT_EQ(from_cbor<Req>(hex("a2 636b6579 616b 646b696e64 6470696e67")).value().index(), 0u);
  EXPECT_EQ(from_cbor<Req>(hex("83 6470757368 616b 03")).value().index(), 1u);
  EXPECT_EQ(from_cbor<Req>(hex("a1 646b696e64 01")).error().text(),
            "invalid type: integer `1`, expected variant identifier");
  // Nested in a buffered value, the tag may also be an index or bytes.
  Value nested = Value::map();
  // Index 1 in names is push, and key 1 in the table of Push is port, so this reads as Push{"k",
  // 2}.
  nested.insert(Value("kind"), Value(1))
      .insert(Value("key"), Value("k"))
      .insert(Value(1), Value(2));
  auto r = from_value<Req>(nested);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(std::get<Push>(*r), (Push{"k", 2}));
  Value bytes_tag = Value::map();
  bytes_tag.insert(Value("kind"), Value(core::Bytes{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(from_value<Req>(bytes_tag).value().index(), 0u);
  EXPECT_EQ(from_value<Req>(Value(3)).error().text(),
            "invalid type: integer `3`, expected internally tagged enum Req");
}

TEST(ExternalTag, CborForms) {
  auto bytes = to_cbor(Sync(std::in_place_index<1>, Push{"k", 1}));
  EXPECT_EQ(to_hex(bytes),
            "a1"
            "6450757368"
            "a2"
            "636b6579"
            "616b"
            "64706f7274"
            "01");
  EXPECT_EQ(from_cbor<Sync>(bytes).value().index(), 1u);
  // A bare name followed by the member map reads like the one-entry map.
  EXPECT_EQ(from_cbor<Sync>(hex("6450757368 a2 636b6579 616b 64706f7274 01")).value().index(), 1u);
  // A variant without members is written as its bare name, with no map around it.
  EXPECT_EQ(to_hex(to_cbor(Sync(std::in_place_index<2>, Ping{}))), "6453746f70");
  EXPECT_EQ(from_cbor<Sync>(hex("6453746f70")).value().index(), 2u);
  // The outer map must have a definite length of one: bf gives no count and a2 announces two
  // entries, so both are refused.
  EXPECT_EQ(from_cbor<Sync>(hex("bf 6450757368 a0 ff")).error().kind(),
            CodecErrorKind::TypeMismatch);
  EXPECT_EQ(from_cbor<Sync>(hex("a2 6450757368 a0")).error().kind(), CodecErrorKind::TypeMismatch);
  EXPECT_EQ(from_cbor<Sync>(hex("a1 6450616c6c a0")).error().text(),
            "unknown variant `Pall`, expected one of `Pull`, `Push`, `Stop`");
}

TEST(ExternalTag, JsonAndBufferedForms) {
  Sync push(std::in_place_index<1>, Push{"k", 1});
  EXPECT_EQ(to_json(push), R"({"Push":{"key":"k","port":1}})");
  EXPECT_EQ(to_json(Sync(std::in_place_index<0>, Ping{})), R"("Pull")");
  // A bare "Push" is refused in JSON because that variant needs members, while "Pull" has none and
  // reads. Stop accepts null as its empty body but not the number 1.
  const Row rows[] = {
      {R"({"Push":{"key":"k","port":1}})", "", 1},
      {R"( { "Stop" : null } )", "", 2},
      {R"("Pull")", "", 0},
      {R"("Push")", "invalid type: unit variant, expected struct variant at line 1 column 6", 0},
      {R"({"Push":{"key":"k","port":1},"Stop":null})", "expected value at line 1 column 28", 0},
      {R"({"Stop":1})", "invalid type: integer `1`, expected unit at line 1 column 9", 0},
      {R"(5)", "expected value at line 1 column 1", 0},
  };
  for (const auto& row : rows) {
    auto r = from_json<Sync>(row.text);
    if (*row.error == 0) {
      ASSERT_TRUE(r.has_value()) << row.text << ": " << r.error().text();
      EXPECT_EQ(r->index(), row.variant) << row.text;
    } else {
      ASSERT_FALSE(r.has_value()) << row.text;
      EXPECT_EQ(r.error().text(), row.error) << row.text;
    }
  }
  // The members under an external tag may also be a list, filled by position: k is key and 1 is
  // port.
  auto buffered = parse_json_value(R"({"Push":["k",1]})").value();
  EXPECT_EQ(from_value<Sync>(buffered).value().index(), 1u);
  // The error is about the number of entries and not about the 1 given for Push, so the map's size
  // is judged before its contents.
  EXPECT_EQ(from_value<Sync>(parse_json_value(R"({"Push":1,"Stop":2})").value()).error().text(),
            "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace halvo::codec
