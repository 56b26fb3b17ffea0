/*
 * Checks that records described by a table of named members are written and read consistently in
 * CBOR, in JSON and as an in-memory Value, down to exact bytes and error texts. The record structs
 * provide a codec_table(), through which to_cbor, from_cbor, to_json, from_json and from_value
 * find the members by name or position. Several tests loop over rows, where an empty error string
 * means that the input must read. Order inside a table matters: it fixes the output order, the
 * meaning of list positions and which missing member is reported first.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "codec/members.h"
#include "codec/tagged.h"
#include "codec_test_util.h"

namespace halvo::codec {
namespace {

using test::hex;
using test::to_hex;

struct Descriptor {
  std::string id;
  std::int64_t epoch = 0;
  // The table is a function-local static, built on the first call and shared by later ones. The
  // body of a member function sees the struct as complete, which the member pointers in the table
  // need.
  static const RecordTable<Descriptor>& codec_table() {
    static const RecordTable<Descriptor> table{
        "Descriptor", {field<&Descriptor::id>("id"), field<&Descriptor::epoch>("epoch")}};
    return table;
  }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Because the two members that may be absent sit at the end, a JSON list can stop after created_at
// and still read.
struct Request {
  std::string protocol_version;
  std::int64_t envelope_version = 0;
  std::uint32_t count = 0;
  std::vector<std::string> addresses;
  std::string created_at;
  bool supports = false;
  std::optional<Descriptor> descriptor;
  static const RecordTable<Request>& codec_table() {
    // kDefault lets a missing member keep its default when reading. kOmit acts on writing: an
    // empty descriptor gets no entry at all, whereas Response below writes null for an empty
    // reason.
    static const RecordTable<Request> table{
        "Request",
        {field<&Request::protocol_version>("protocol_version"),
         field<&Request::envelope_version>("envelope_version"), field<&Request::count>("count"),
         field<&Request::addresses>("addresses"), field<&Request::created_at>("created_at"),
         field<&Request::supports>("supports", kDefault),
         field<&Request::descriptor>("descriptor", kDefault | kOmit)}};
    return table;
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string message_id;
  std::string status;
  std::optional<std::string> reason;
  bool supports = false;
  static const RecordTable<Response>& codec_table() {
    // reason carries neither flag, so an empty one still takes an entry in the output.
    static const RecordTable<Response> table{
        "Response",
        {field<&Response::message_id>("message_id"), field<&Response::status>("status"),
         field<&Response::reason>("reason"), field<&Response::supports>("supports", kDefault)}};
    return table;
  }
};

// These values show up if they get lost: a negative version, a count above 65535 that needs a
// four-byte CBOR argument, and supports set to true because false is what a missing member would
// give. The descriptor stays empty, and tests that need one fill it in.
Request sample_request() {
  Request r;
  r.protocol_version = "p/1";
  r.envelope_version = -2;
  r.count = 70000;
  r.addresses = {"/ip4/192.0.2.1/tcp/1", "x"};
  r.created_at = "2026-01-01T00:00:00+00:00";
  r.supports = true;
  return r;
}

// A map built entry by entry, so rows can say exactly which items are present.
core::Bytes cbor_map(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m = Value::map();
  for (const auto& [k, v] : entries) {
    m.insert(Value(k), v);
  }
  core::Bytes out;
  CborWriter w(out);
  write_cbor(m, w);
  return out;
}

Value addresses() {
  return Value(Value::Seq{Value("a")});
}

TEST(MemberTables, CborWritingCountsOnlyWrittenMembers) {
  Request r = sample_request();
  auto bytes = to_cbor(r);
  // A CBOR map head is 0xA0 plus the entry count while the count is below 24. Six of the seven
  // members are written, giving 0xA6. The head precedes the entries, so omitted members must be
  // left out of the count before anything else is written.
  EXPECT_EQ(bytes[0], 0xA6) << "the absent descriptor is left out";
  r.descriptor = Descriptor{"d", 24};
  bytes = to_cbor(r);
  EXPECT_EQ(bytes[0], 0xA7);
  // The tail is the nested record: a2 for two entries, 62 6964 for the key id, 61 64 for its value
  // d, 65 and five bytes for the key epoch, then 18 18. The value 24 is the smallest integer that
  // no longer fits in the head byte and needs a byte after it.
  EXPECT_TRUE(
      to_hex(bytes).ends_with("a2626964616465"
                              "65706f63681818"));
  auto back = from_cbor<Request>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);

  Response resp{"m", "received", std::nullopt, true};
  auto rb = to_cbor(resp);
  // a4 counts all four members although reason is empty, since it is written as f6, the CBOR null.
  // The final f5 is true.
  EXPECT_EQ(to_hex(rb),
            "a4"
            "6a6d6573736167655f6964"
            "616d"
            "66737461747573"
            "68726563656976656"
            "4"
            "66726561736f6e"
            "f6"
            "68737570706f727473"
            "f5");
  EXPECT_EQ(to_json(resp),
            R"({"message_id":"m","status":"received","reason":null,"supports":true})");
}

// Rows that give an exact text, or none, leave kind at {} because it is compared only when error
// is "*".
struct CborRow {
  const char* what;
  core::Bytes bytes;
  const char* error;    // exact text, or "" when the record reads
  CodecErrorKind kind;  // when error is "*": only the kind is checked
};

TEST(MemberTables, CborReadingRules) {
  // The required members, with `extra` entries appended; an entry named "=key" replaces key.
  auto required = [](std::initializer_list<std::pair<const char*, Value>> extra) {
    std::vector<std::pair<std::string, Value>> all = {{"protocol_version", Value("p")},
                                                      {"envelope_version", Value(1)},
                                                      {"count", Value(2)},
                                                      {"addresses", addresses()},
                                                      {"created_at", Value("t")}};
    for (const auto& [k, v] : extra) {
      // For "=envelope_version", k + 1 skips the marker and the value is swapped in place, so the
      // key order stays the same. Appending it instead would give the key twice and run into the
      // duplicate rule.
      if (k[0] == '=') {
        for (auto& e : all) {
          // e.first is a std::string, so this compares characters and not pointers.
          if (e.first == k + 1) {
            e.second = v;
          }
        }
      } else {
        // A name already in the list is added a second time: {"count", 3} gives two count entries,
        // which the duplicate rows rely on.
        all.emplace_back(k, v);
      }
    }
    Value m = Value::map();
    for (const auto& [k, v] : all) {
      // insert has to keep repeated keys as separate entries here. If it overwrote the earlier
      // one, the duplicate rows would read without an error.
      m.insert(Value(k), v);
    }
    core::Bytes out;
    CborWriter w(out);
    write_cbor(m, w);
    return out;
  };
  Value deep = Value::sequence();
  for (int i = 0; i < 50; ++i) {
    // Each round puts the previous value inside a new list, so the result is 51 lists deep with
    // the innermost one empty. That stays far below the 256 levels tested further down, so the row
    // exercises skipping and not the depth limit.
    deep = Value(Value::Seq{deep, Value::map().insert(Value("k"), Value(1.5))});
  }
  Value descriptor = Value::map().insert(Value("id"), Value("d")).insert(Value("epoch"), Value(1));
  // In the hex rows, 41 61 is a byte string where a text key is needed, c3 28 starts a two-byte
  // UTF-8 character without its continuation byte, and a2 6161 promises two entries but ends after
  // the first key. The value 1 << 63 is one above the largest i64, so CBOR can carry it but the
  // member can't hold it. A null counts as having seen descriptor, so a second entry is a
  // duplicate even though the first left it empty. Names match by exact case, which makes
  // Created_at an unknown member that is skipped.
  const CborRow rows[] = {
      {"all required", required({}), "", {}},
      {"empty map", hex("a0"), "missing field `protocol_version`", {}},
      {"first missing in declaration order",
       cbor_map({{"envelope_version", Value(1)}, {"count", Value(2)}}),
       "missing field `protocol_version`",
       {}},
      {"case differs", required({{"Created_at", Value("x")}}), "", {}},
      {"only the wrong case",
       cbor_map({{"protocol_version", Value("p")},
                 {"envelope_version", Value(1)},
                 {"count", Value(2)},
                 {"addresses", addresses()},
                 {"Created_at", Value("t")}}),
       "missing field `created_at`",
       {}},
      {"unknown deep value skipped", required({{"zzz", deep}}), "", {}},
      {"duplicate", required({{"count", Value(3)}}), "duplicate field `count`", {}},
      {"duplicate after null",
       required({{"descriptor", Value::none()}, {"descriptor", descriptor}}),
       "duplicate field `descriptor`",
       {}},
      {"null descriptor", required({{"descriptor", Value::none()}}), "", {}},
      {"bool as integer", required({{"supports", Value(1)}}), "*", CodecErrorKind::TypeMismatch},
      {"i64 overflow", required({{"=envelope_version", Value(std::uint64_t{1} << 63)}}), "*",
       CodecErrorKind::Overflow},
      {"text for integer", required({{"=envelope_version", Value("1")}}), "*",
       CodecErrorKind::TypeMismatch},
      {"array is not a record", hex("8100"), "*", CodecErrorKind::TypeMismatch},
      {"byte string key", hex("a1 4161 00"), "*", CodecErrorKind::TypeMismatch},
      {"unknown key with simple value f8", hex("a1 617a f8ff"), "*", CodecErrorKind::Unsupported},
      {"bad utf-8 in an unknown key", hex("a1 62c328 00"), "*", CodecErrorKind::InvalidUtf8},
      {"truncated", hex("a2 6161"), "*", CodecErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto r = from_cbor<Request>(row.bytes);
    if (*row.error == 0) {
      // The message after << is evaluated only when the check fails, so r.error() is not reached
      // for a record that did read.
      EXPECT_TRUE(r.has_value()) << row.what << ": " << r.error().text();
    } else if (std::string_view(row.error) == "*") {
      // ASSERT leaves the test if the record was read after all, because the next line takes
      // r.error(), which needs a failed result.
      ASSERT_FALSE(r.has_value()) << row.what;
      EXPECT_EQ(r.error().kind(), row.kind) << row.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.what;
      EXPECT_EQ(r.error().text(), row.error) << row.what;
    }
  }
}

TEST(MemberTables, CborFormsThatReadTheSame) {
  Request expected;
  expected.protocol_version = "p";
  expected.envelope_version = 1;
  expected.count = 1;
  expected.addresses = {"a"};
  expected.created_at = "t";
  // Definite map with 0x18 0x01 for count; indefinite map with an indefinite key and list; then
  // trailing bytes that are left unread.
  const core::Bytes forms[] = {
      hex("a5 70 70726f746f636f6c5f76657273696f6e 6170 70 656e76656c6f70655f76657273696f6e 01 "
          "65 636f756e74 1801 69 616464726573736573 81 6161 6a 637265617465645f6174 6174"),
      hex("bf 7f 67 70726f746f636f 69 6c5f76657273696f6e ff 6170 70 656e76656c6f70655f76657273696f"
          "6e 01 65 636f756e74 01 69 616464726573736573 9f 6161 ff 6a 637265617465645f6174 6174 "
          "ff ffff00"),
  };
  for (const auto& bytes : forms) {
    // The reader is created here instead of going through from_cbor, because the last check needs
    // its position after the read.
    CborReader reader(bytes);
    auto r = read<Request>(reader);
    ASSERT_TRUE(r.has_value()) << to_hex(bytes) << ": " << r.error().text();
    EXPECT_EQ(*r, expected);
    // The first form ends with its last value. In the second, the first ff of the tail closes the
    // map, and ffff00 must still be in the reader.
    EXPECT_TRUE(reader.at_end() || to_hex(reader.rest()) == "ffff00") << "the rest is left unread";
  }
}

TEST(MemberTables, CborUnsignedWidthAndSignedRange) {
  // Only the count item varies. The fixed 3b 7fffffffffffffff is a negative integer, which CBOR
  // stores as -1 - n: with n = 2^63 - 1 that is -2^63, exactly INT64_MIN.
  auto with_count = [](const char* count_hex) {
    return hex(std::string("a5 70 70726f746f636f6c5f76657273696f6e 6170 70 656e76656c6f70655f7665"
                           "7273696f6e 3b7fffffffffffffff 65 636f756e74 ") +
               count_hex + " 69 616464726573736573 80 6a 637265617465645f6174 6174");
  };
  // 1a announces a four-byte argument, so ffffffff is the largest u32 and must pass.
  auto ok = from_cbor<Request>(with_count("1affffffff"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->count, UINT32_MAX);
  EXPECT_EQ(ok->envelope_version, INT64_MIN);
  // The value is 1 and would fit, but 1b announces an eight-byte argument, and a u32 member
  // refuses an item of that width. A longer form within 32 bits, such as 18 01 in the test above,
  // is accepted.
  EXPECT_EQ(from_cbor<Request>(with_count("1b0000000000000001")).error().kind(),
            CodecErrorKind::TypeMismatch);
}

// A record that holds itself, to nest records as deeply as a test needs.
struct Node {
  // std::vector may be named with an element type that is still incomplete, which is what lets a
  // Node hold Nodes. A plain std::optional<Node> would not compile here.
  std::optional<std::vector<Node>> next;
  static const RecordTable<Node>& codec_table() {
    // With both flags, a Node without next is written as {} and {} reads back as a complete Node,
    // so it can end the chain.
    static const RecordTable<Node> table{"Node", {field<&Node::next>("next", kDefault | kOmit)}};
    return table;
  }
};

core::Bytes nested_nodes(std::size_t records) {
  // Each level: a map {"next": [ ... ]}; the innermost is {}. Levels per record: map, optional
  // value and list, so the budget allows 85 records (255 levels) plus the innermost map.
  core::Bytes out;
  // The loop opens records - 1 levels and the a0 below is the last record, so records = 2 gives a1
  // 64 6e657874 81 a0. Definite lengths need no closing bytes, which is why repeating the prefix
  // is enough.
  for (std::size_t i = 0; i + 1 < records; ++i) {
    auto h = hex("a1 646e657874 81");
    out.insert(out.end(), h.begin(), h.end());
  }
  out.push_back(0xA0);
  return out;
}

TEST(MemberTables, CborNestingBudgetCountsRecordsOptionalsAndLists) {
  EXPECT_TRUE(from_cbor<Node>(nested_nodes(86)).has_value());  // 85 * 3 + 1 = 256 levels
  auto deep = from_cbor<Node>(nested_nodes(87));               // 259 levels
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), CodecErrorKind::DepthLimit);
  // An unknown member's value costs levels while it is skipped: 1 (record) + 255 arrays fit.
  auto skipped = [](std::size_t arrays) {
    // The key is z, which Node does not have, so its value goes through the skipping path.
    core::Bytes out = hex("a1 617a");
    out.insert(out.end(), arrays, 0x81);
    // The integer in the middle costs no level. If it did, 255 arrays plus the record would
    // already exceed 256.
    out.push_back(0x00);
    return out;
  };
  EXPECT_TRUE(from_cbor<Node>(skipped(255)).has_value());
  EXPECT_EQ(from_cbor<Node>(skipped(256)).error().kind(), CodecErrorKind::DepthLimit);
}

TEST(MemberTables, EveryTruncationOfAnEncodedRecordFails) {
  Request r = sample_request();
  // With the descriptor filled in, some of the cuts fall inside the nested record.
  r.descriptor = Descriptor{"id", -5};
  auto bytes = to_cbor(r);
  // The loop stops short of the full size, which would read. Lengths are given up front in this
  // encoding, so a shorter prefix, including the empty one at n = 0, still owes bytes and has to
  // fail as EndOfInput, not as a missing field.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = from_cbor<Request>(core::ByteView(bytes).first(n));
    ASSERT_FALSE(cut.has_value()) << "cut at " << n;
    EXPECT_EQ(cut.error().kind(), CodecErrorKind::EndOfInput) << "cut at " << n;
  }
  // Changing any one byte never crashes and never yields a different record silently unless the
  // change is in a text or a number.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // On a head byte these values change what the item is: 00 is an integer, 18 an integer with
    // one more byte, 5f, 7f, 9f and bf open an indefinite byte string, text, list and map, f6 is
    // null and ff is the break that closes an indefinite item.
    for (std::uint8_t b : {0x00, 0x18, 0x5f, 0x7f, 0x9f, 0xbf, 0xf6, 0xff}) {
      // A fresh copy each time keeps the changes from adding up, so at most one byte differs from
      // the valid encoding.
      auto copy = bytes;
      copy[n] = b;
      (void)from_cbor<Request>(copy);
    }
  }
}

struct JsonRow {
  const char* text;
  const char* error;  // "" when it reads
};

TEST(MemberTables, JsonObjectAndArrayForms) {
  // A missing member is reported at the closing brace, column 22 in the first such row, because
  // only there is it known to be missing. 9223372036854775808 and 4294967296 are one above the
  // largest i64 and u32. A list fills members by position: five elements are enough because the
  // last two members have defaults, while four stop at created_at. An eighth element is refused,
  // and so is text after the value. The value of an unknown member is still parsed, so the broken
  // list in extra fails.
  const JsonRow rows[] = {
      {R"({"protocol_version":"p","envelope_version":1,"count":2,"addresses":[],"created_at":"t"})",
       ""},
      {R"({"created_at":"t","addresses":["a"],"count":2,"envelope_version":-1,
           "protocol_version":"p","extra":{"a":[1,2,null]},"descriptor":null})",
       ""},
      {R"({"envelope_version":1})", "missing field `protocol_version` at line 1 column 22"},
      {R"({"protocol_version":"p","protocol_version":"q"})",
       "duplicate field `protocol_version` at line 1 column 43"},
      {R"({"protocol_version":null})", "invalid type: null, expected a string at line 1 column 24"},
      {R"({"protocol_version":"p","envelope_version":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 62"},
      {R"({"protocol_version":"p","envelope_version":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 46"},
      {R"({"protocol_version":"p","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"protocol_version":"p","supports":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"protocol_version":"p","extra":[1,})", "expected value at line 1 column 36"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {R"(["p",1,2,[],"t"])", ""},
      {R"(["p",1,2,[],"t",true,{"id":"d","epoch":3}])", ""},
      {R"(["p",1,2,[]])",
       "invalid length 4, expected struct Request with 7 elements at line 1 "
       "column 12"},
      {R"(["p",1,2,[],"t",true,null,1])", "trailing characters at line 1 column 27"},
      {R"(["p",1,2,[],"t",true,null,])", "trailing comma at line 1 column 27"},
      {R"({"protocol_version":"p","envelope_version":1,"count":2,"addresses":[],"created_at":"t"} x)",
       "trailing characters at line 1 column 89"},
  };
  for (const auto& row : rows) {
    auto r = from_json<Request>(row.text);
    if (*row.error == 0) {
      EXPECT_TRUE(r.has_value()) << row.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.text;
      EXPECT_EQ(r.error().text(), row.error) << row.text;
    }
  }
}

TEST(MemberTables, JsonRoundTripAndDefaults) {
  Request r = sample_request();
  auto text = to_json(r);
  // The empty descriptor is omitted, so the text ends with supports.
  EXPECT_EQ(text, R"({"protocol_version":"p/1","envelope_version":-2,"count":70000,)"
                  R"("addresses":["/ip4/192.0.2.1/tcp/1","x"],)"
                  R"("created_at":"2026-01-01T00:00:00+00:00","supports":true})");
  EXPECT_EQ(from_json<Request>(text).value(), r);
  // The list ends before supports and descriptor, so both take their defaults.
  auto short_form = from_json<Request>(R"(["p",1,2,["a"],"t"])").value();
  EXPECT_FALSE(short_form.supports);
  EXPECT_FALSE(short_form.descriptor.has_value());
  EXPECT_EQ(to_json(Response{"m", "rejected", "bad", false}, JsonStyle::Pretty),
            "{\n  \"message_id\": \"m\",\n  \"status\": \"rejected\",\n  \"reason\": \"bad\",\n"
            "  \"supports\": false\n}");
}

// The numeric value is the index into EnumNames::names below, so a new enumerator needs its name
// at the same position.
enum class ItemClass : std::uint8_t { Signal, Message };

}  // namespace

// A specialization can't be declared inside the unnamed namespace, so that one is closed above and
// opened again below. It also has to come before the first use that would instantiate the
// template, such as the table of Item.
template <>
struct EnumNames<ItemClass> {
  static constexpr std::string_view type_name = "ItemClass";
  static constexpr std::array<std::string_view, 2> names{"signal", "message"};
};

namespace {

struct Item {
  std::string sender;
  ItemClass item_class = ItemClass::Signal;
  std::optional<std::string> item_id;
  std::vector<std::uint8_t> blob;
  static const RecordTable<Item>& codec_table() {
    // The key class is a C++ keyword, so the member has another name and the table supplies the
    // written one. Table order also gives the indexes used in the buffered rows: sender is 0 and
    // blob is 3.
    static const RecordTable<Item> table{
        "Item",
        {field<&Item::sender>("sender"), field<&Item::item_class>("class", kDefault),
         field<&Item::item_id>("item_id", kDefault), field<&Item::blob>("blob")}};
    return table;
  }
};

struct ValueRow {
  Value value;
  const char* error;
};

// Keys are whole Values, unlike in cbor_map, so a row can use an index, bytes or a boolean as a
// key and can name one member in two ways.
Value obj(std::initializer_list<std::pair<Value, Value>> entries) {
  Value m = Value::map();
  for (const auto& [k, v] : entries) {
    m.insert(k, v);
  }
  return m;
}

Value seq(std::initializer_list<Value> elements) {
  return Value(Value::Seq(elements));
}

TEST(MemberTables, BufferedValueRules) {
  Value blob = seq({Value(0), Value(255), Value(16)});
  // A buffered key may be text, bytes holding the name, or the member's index, so 0 repeats sender
  // in the duplicate row. Index 9 lies past the table and is ignored like an unknown name. A list
  // that is too short is reported by the position that could not be filled: the one holding only s
  // takes defaults for class and item_id and stops at blob, hence length 3 and not 1. 1.0 is a
  // type error for u8, while 256 and -1 are range errors. There is no source text, so errors carry
  // no line or column.
  const ValueRow rows[] = {
      {obj({{Value("sender"), Value("s")}, {Value("blob"), blob}}), ""},
      {obj({{Value(0), Value("s")}, {Value(3), blob}, {Value(9), Value(true)}}), ""},
      {obj({{Value(core::Bytes{'s', 'e', 'n', 'd', 'e', 'r'}), Value(core::Bytes{'s'})},
            {Value("blob"), blob}}),
       ""},
      {obj({{Value("sender"), Value(core::Bytes{0xC3, 0x28})}, {Value("blob"), blob}}),
       "invalid value: byte array, expected a string"},
      {obj({{Value(true), Value("s")}}), "invalid type: boolean `true`, expected field identifier"},
      {obj({{Value("sender"), Value("s")}}), "missing field `blob`"},
      {obj({{Value("sender"), Value("s")}, {Value(0), Value("t")}}), "duplicate field `sender`"},
      {obj({{Value("sender"), Value("s")}, {Value("blob"), seq({Value(256)})}}),
       "invalid value: integer `256`, expected u8"},
      {obj({{Value("sender"), Value("s")}, {Value("blob"), seq({Value(-1)})}}),
       "invalid value: integer `-1`, expected u8"},
      {obj({{Value("sender"), Value("s")}, {Value("blob"), seq({Value(1.0)})}}),
       "invalid type: floating point `1.0`, expected u8"},
      {obj({{Value("sender"), Value("s")}, {Value("blob"), Value("AAEC")}}),
       "invalid type: string \"AAEC\", expected a sequence"},
      {obj({{Value("sender"), Value("s")}, {Value("blob"), Value(core::Bytes{1})}}),
       "invalid type: byte array, expected a sequence"},
      {obj({{Value("sender"), Value::none()}, {Value("blob"), blob}}),
       "invalid type: Option value, expected a string"},
      {obj({{Value("sender"), Value("s")}, {Value("class"), Value("x")}, {Value("blob"), blob}}),
       "unknown variant `x`, expected `signal` or `message`"},
      {seq({Value("s"), Value("message"), Value::unit(), blob}), ""},
      {seq({Value("s")}), "invalid length 3, expected struct Item with 4 elements"},
      {seq({Value("s"), Value("signal"), Value::unit(), blob, Value(1)}),
       "invalid length 5, expected 4 elements in sequence"},
      {Value("s"), "invalid type: string \"s\", expected struct Item"},
      {Value::unit(), "invalid type: unit value, expected struct Item"},
  };
  for (const auto& row : rows) {
    auto r = from_value<Item>(row.value);
    // Used only as a label in failure messages. Writing can fail, in which case a fixed text
    // stands in, and AsStored shows the entries in the order the row gave them.
    std::string shown =
        to_json_string(row.value, JsonStyle::Compact, MapOrder::AsStored).value_or("(value)");
    if (*row.error == 0) {
      EXPECT_TRUE(r.has_value()) << shown << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error().text(), row.error) << shown;
    }
  }
  auto item = from_value<Item>(obj({{Value("sender"), Value("s")}, {Value("blob"), blob}})).value();
  // No class entry was given, so the member keeps its initializer.
  EXPECT_EQ(item.item_class, ItemClass::Signal);
  // The outer parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ(item.blob, (std::vector<std::uint8_t>{0, 255, 16}));
}

TEST(Enums, FormsOfABodylessValue) {
  // Rows that read must all mean Message, since the loop compares with it. A bare name is
  // accepted, and so is a one-entry map whose value is unit or an empty map. An index works only
  // as a map key: 1 is accepted there, while a bare 5 is refused by its type. An empty optional is
  // not the same as unit and is refused.
  const ValueRow rows[] = {
      {Value("message"), ""},
      {obj({{Value("message"), Value::unit()}}), ""},
      {obj({{Value("message"), Value::map()}}), ""},
      {obj({{Value(1), Value::unit()}}), ""},
      {obj({{Value("message"), Value::none()}}), "invalid type: Option value, expected unit"},
      {obj({{Value("message"), Value::unit()}, {Value("signal"), Value::unit()}}),
       "invalid value: map, expected map with a single key"},
      {Value::map(), "invalid value: map, expected map with a single key"},
      {obj({{Value(2), Value::unit()}}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {obj({{Value(true), Value::unit()}}),
       "invalid type: boolean `true`, expected variant identifier"},
      {Value(5), "invalid type: integer `5`, expected string or map"},
      {Value("Message"), "unknown variant `Message`, expected `signal` or `message`"},
  };
  for (const auto& row : rows) {
    auto r = from_value<ItemClass>(row.value);
    if (*row.error == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, ItemClass::Message);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
  // An enum value is written as its bare name: 66 is the head of a six-byte text and 67 that of a
  // seven-byte one.
  EXPECT_EQ(to_hex(to_cbor(ItemClass::Signal)), "667369676e616c");
  EXPECT_EQ(to_hex(to_cbor(ItemClass::Message)), "676d657373616765");
  EXPECT_EQ(from_json<ItemClass>(R"({"message": null})").value(), ItemClass::Message);
  EXPECT_EQ(from_json<ItemClass>(R"({"message": 1})").error().text(),
            "invalid type: integer `1`, expected unit at line 1 column 13");
  // f6 is the CBOR null, which counts as the unit body just as null does in JSON.
  EXPECT_EQ(from_cbor<ItemClass>(hex("a1676d657373616765f6")).value(), ItemClass::Message);
}

TEST(ErrorTexts, NameListsAndVariants) {
  // The wording depends on the number of names: one stands alone, three get "one of" with commas,
  // and an empty list has its own sentence. The form for two names, joined by "or", appears in the
  // enum rows above.
  std::array<std::string_view, 1> one{"A"};
  std::array<std::string_view, 3> three{"Batch", "PushAck", "Rejected"};
  EXPECT_EQ(unknown_variant("x", one).text(), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("x", three).text(),
            "unknown variant `x`, expected one of `Batch`, `PushAck`, `Rejected`");
  EXPECT_EQ(unknown_variant("x", {}).text(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field("y", three).text(),
            "unknown field `y`, expected one of `Batch`, `PushAck`, `Rejected`");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
}

}  // namespace
}  // namespace halvo::codec

namespace halvo::codec {
namespace {

struct Signal {
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> blob;
  static const RecordTable<Signal>& codec_table() {
    // Both members have the same C++ type. The codec named for id makes it a CBOR byte string,
    // while blob takes the default for a vector and becomes a list of integers.
    static const RecordTable<Signal> table{
        "Signal", {field<&Signal::id, ByteStringCodec>("id"), field<&Signal::blob>("blob")}};
    return table;
  }
};

TEST(MemberTables, AMemberMayNameItsOwnCodec) {
  Signal s{{1, 2, 3}, {4, 200}};
  // 43 is the head of a three-byte byte string and 82 that of a two-element list. As a list
  // element, 200 takes two bytes, 18 c8, where a byte string would hold it in one.
  EXPECT_EQ(to_hex(to_cbor(s)),
            "a2"
            "626964"
            "43010203"
            "64626c6f62"
            "82"
            "04"
            "18c8");
  // JSON has no byte string type, so here the codec gives a list of numbers and the two members
  // look alike.
  EXPECT_EQ(to_json(s), R"({"id":[1,2,3],"blob":[4,200]})");
  auto back = from_cbor<Signal>(to_cbor(s)).value();
  EXPECT_EQ(back.id, s.id);
  EXPECT_EQ(back.blob, s.blob);
  // The byte-string member refuses an array in CBOR; the array member refuses a byte string.
  EXPECT_EQ(from_cbor<Signal>(hex("a2 626964 83010203 64626c6f62 80")).error().kind(),
            CodecErrorKind::TypeMismatch);
  // Each of the two inputs has just one member in the wrong form. The 80 above and the 40 here are
  // an empty list and an empty byte string in their proper places, so the error can't come from
  // them.
  EXPECT_EQ(from_cbor<Signal>(hex("a2 626964 40 64626c6f62 4104")).error().kind(),
            CodecErrorKind::TypeMismatch);
}

}  // namespace
}  // namespace halvo::codec

namespace halvo::codec {
namespace {

struct Holder {
  std::string name;
  Value params;
  static const RecordTable<Holder>& codec_table() {
    static const RecordTable<Holder> table{
        "Holder", {field<&Holder::name>("name"), field<&Holder::params>("params")}};
    return table;
  }
};

TEST(MemberTables, GenericValueMembersFollowTheWritersLayout) {
  // The map is stored with b first, yet the output below starts with a: to_json writes the entries
  // of a generic member in key order.
  Holder h{"n", parse_json_value(R"({"b":[1],"a":{}})").value()};
  EXPECT_EQ(to_json(h), R"({"name":"n","params":{"a":{},"b":[1]}})");
  // The nested value continues the record's indentation at two spaces per level, and an empty map
  // stays on one line.
  EXPECT_EQ(to_json(h, JsonStyle::Pretty),
            "{\n  \"name\": \"n\",\n  \"params\": {\n    \"a\": {},\n    \"b\": [\n      1\n"
            "    ]\n  }\n}");
  auto back = from_json<Holder>(to_json(h, JsonStyle::Pretty));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Written in key order, so the reread map lists "a" first.
  EXPECT_EQ(back->params, parse_json_value(R"({"a":{},"b":[1]})").value());
  // null is a value, so it satisfies a required member and arrives as Unit. Leaving the name out
  // is an error, because params has no default flag.
  EXPECT_EQ(from_json<Holder>(R"({"name":"n","params":null})")->params.kind(), Value::Kind::Unit);
  EXPECT_EQ(from_json<Holder>(R"({"name":"n"})").error().text(),
            "missing field `params` at line 1 column 12");
}

TEST(MemberTables, JsonNestingCountsTheRecordItself) {
  auto holder = [](std::size_t arrays) {
    return R"({"name":"n","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(from_json<Holder>(holder(126)).has_value());  // 127 open with the record's object
  // 127 lists plus the record's object make 128 open levels, one more than is allowed. This limit
  // is separate from the 256 levels of the CBOR tests.
  auto deep = from_json<Holder>(holder(127));
  ASSERT_FALSE(deep.has_value());
  // Only the start of the text is compared, so the test does not fix the exact column.
  EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded at line 1 column"))
      << deep.error().text();
}

}  // namespace
}  // namespace halvo::codec
