// Node passports: reading in every form, and the signed bytes written from the record alone.
#include "records/node_passport.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::records {
namespace {

// Most members hold different values, so two members written in each other's place change the
// signed text. The values are stand-alone samples: the signature is not a real one over this
// record, and reading does not verify it.
NodePassport sample() {
  NodePassport p;
  p.passport_version = 1;
  p.node_peer_id = "12D3KooWpeer";
  p.node_public_key = "CAESIA==";
  p.display_name = "Node";
  p.description = "d";
  p.operator_kind = "o";
  p.visibility = "v";
  p.region = "r";
  p.cluster = "c";
  p.capacity_tier = "t";
  p.capabilities = {"relay", "mailbox"};
  p.stats_policy = "s";
  p.created_at = "2026-01-01T00:00:00Z";
  p.expires_at = "2027-01-01T00:00:00Z";
  p.signature_algorithm = "libp2p-identity";
  p.signature = "c2ln";
  return p;
}

// The full JSON form, signature included. ReadingRefusals edits this text, so it relies on the
// compact spacing and on the signature following another member.
std::string object_text(const NodePassport& p) {
  return codec::to_json(p);
}

// Copies by iterator range, so the zero byte after the signing prefix does not end the text.
std::string as_text(const core::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// What is signed must depend on the member values alone. If it were taken from the received text,
// a harmless respelling of the JSON would change the signed bytes.
TEST(NodePassport, SignedBytesComeFromTheRecordAlone) {
  const auto p = sample();
  // The explicit length 22 keeps the zero byte: the prefix has 21 characters and the zero is the
  // 22nd. Without it the string would stop at the prefix. The signature itself is left out of the
  // signed JSON, but signature_algorithm stays in.
  const std::string expected =
      std::string("halvo-node-passport/1\0", 22) +
      R"({"passport_version":1,"node_peer_id":"12D3KooWpeer","node_public_key":"CAESIA==",)"
      R"("display_name":"Node","description":"d","operator_kind":"o","visibility":"v",)"
      R"("region":"r","cluster":"c","capacity_tier":"t","capabilities":["relay","mailbox"],)"
      R"("stats_policy":"s","created_at":"2026-01-01T00:00:00Z",)"
      R"("expires_at":"2027-01-01T00:00:00Z","signature_algorithm":"libp2p-identity"})";
  EXPECT_EQ(as_text(node_passport_signing_bytes(p)), expected);

  // Another member order, unknown members, spacing and escapes read to the same bytes.
  const std::string shuffled =
      R"( { "signature":"c2ln", "extra": {"a":[1,{"b":null}]}, "capabilities" : ["relay","mailbox"],)"
      R"("passport_version":1,"node_peer_id":"12D3KooWpeer","node_public_key":"CAESIA==",)"
      R"("display_name":"\u004eode","description":"d","operator_kind":"o","visibility":"v",)"
      R"("region":"r","cluster":"c","capacity_tier":"t","stats_policy":"s",)"
      R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
      R"("signature_algorithm":"libp2p-identity"} )"
      "\n";
  auto read = NodePassport::deserialize(shuffled);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, p);
  EXPECT_EQ(node_passport_signing_bytes(*read), node_passport_signing_bytes(p));

  auto escaped = p;
  escaped.description = "q\"b\\t\tu\x01/\x7F\u00E9";
  escaped.capabilities.clear();
  const auto text = as_text(node_passport_signing_bytes(escaped));
  EXPECT_NE(text.find(R"("description":"q\"b\\t\tu\u0001/)"
                      "\x7F\u00E9\""),
            std::string::npos);
  // An empty list is written as [] and not dropped.
  EXPECT_NE(text.find(R"("capabilities":[],)"), std::string::npos);
}

TEST(NodePassport, ReadingRefusals) {
  const auto good = object_text(sample());
  // Changes the first occurrence of a piece of the valid text. The piece must be present: if find
  // fails, the string's replace throws and the test ends there.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: reads
  };
  // The version is an unsigned 32-bit number, so 4294967295 reads and 4294967296 does not. A
  // number outside the range is an invalid value, whereas 1.0 is an invalid type even though it
  // equals 1.
  const Case cases[] = {
      {"largest version", replace("\"passport_version\":1", "\"passport_version\":4294967295"), ""},
      {"version too large", replace("\"passport_version\":1", "\"passport_version\":4294967296"),
       "invalid value"},
      {"negative version", replace("\"passport_version\":1", "\"passport_version\":-1"),
       "invalid value"},
      {"fractional version", replace("\"passport_version\":1", "\"passport_version\":1.0"),
       "invalid type"},
      {"null text", replace("\"region\":\"r\"", "\"region\":null"), "invalid type"},
      {"repeated member", replace("\"region\":\"r\"", "\"region\":\"r\",\"region\":\"r\""),
       "duplicate field `region`"},
      {"two members missing",
       [&] {
         // Removes two members, one early and one last, to show that the error names the first
         // missing one in record order.
         std::string out = replace("\"node_peer_id\":\"12D3KooWpeer\",", "");
         // 19 is the length of the removed piece, counting its leading comma; taking the comma
         // along keeps the JSON well formed.
         out.replace(out.find(",\"signature\":\"c2ln\""), 19, "");
         return out;
       }(),
       "missing field `node_peer_id`"},
      {"second value", good + " {}", "trailing characters"},
      {"not an object", "\"x\"", "struct NodePassport"},
  };
  for (const auto& c : cases) {
    auto read = NodePassport::deserialize(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.label;
    } else {
      ASSERT_FALSE(read) << c.label;
      // Looks for the wanted part within the error text, so any surrounding detail may differ.
      EXPECT_NE(read.error().text().find(c.error), std::string::npos)
          << c.label << ": " << read.error().text();
    }
  }
}

TEST(NodePassport, ArrayForm) {
  const auto p = sample();
  // The first fifteen values in member order, without the signature. Leaving that off lets one
  // string serve the exact, the short and the long array.
  std::string values = R"(1,"12D3KooWpeer","CAESIA==","Node","d","o","v","r","c","t",)"
                       R"(["relay","mailbox"],"s","2026-01-01T00:00:00Z","2027-01-01T00:00:00Z",)"
                       R"("libp2p-identity")";
  auto full = NodePassport::deserialize("[" + values + R"(,"c2ln"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, p);
  // Unlike an object, a short array is refused by its length and not by the name of the missing
  // member.
  auto short_form = NodePassport::deserialize("[" + values + "]");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().text().find(
                "invalid length 15, expected struct NodePassport with 16 elements"),
            std::string::npos);
  // The reader stops after sixteen values, so a seventeenth is reported as trailing characters and
  // not as a wrong length.
  auto long_form = NodePassport::deserialize("[" + values + R"(,"c2ln",1])");
  ASSERT_FALSE(long_form);
  EXPECT_NE(long_form.error().text().find("trailing characters"), std::string::npos);
}

}  // namespace
}  // namespace halvo::records
