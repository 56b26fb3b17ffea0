/*
 * Checks how a bootstrap node record travels between its struct and JSON, in compact, indented and
 * positional form. Most inputs grow from one minimal text: a helper splices a single member into
 * it, so a table row shows just the member under test. Each row either reads or must fail with an
 * error that contains the given words. Round trips start from a text in one test and from a filled
 * struct in another, which pins down member order, omitted members and nulls.
 */
#include "records/bootstrap_node_record.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::records {
namespace {

constexpr std::string_view kRequiredOnly =
    R"({"record_type":"halvo_bootstrap_node","record_version":1,"peer_id":"P",)"
    R"("multiaddrs":[],"created_at":"c","expires_at":"e"})";

std::string with_member(std::string_view member) {
  std::string text(kRequiredOnly);
  // Index 1 is just behind the opening brace, so the added member stands before the required ones
  // and the reader must not depend on member order.
  text.insert(1, std::string(member) + ",");
  return text;
}

TEST(BootstrapNodeRecord, RequiredOnlyRoundTripsWithoutNulls) {
  auto record = BootstrapNodeRecord::deserialize(kRequiredOnly);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_FALSE(record->node_name);
  EXPECT_TRUE(record->capabilities.empty());
  EXPECT_TRUE(record->turn_endpoints.empty());
  // Holds because the literal lists its members in the order the writer uses and has no spaces.
  EXPECT_EQ(record->serialize(), kRequiredOnly);
}

TEST(BootstrapNodeRecord, FullRecordRoundTripsInBothStyles) {
  // The quotes in the name exercise escaping. No value holds a space, which is what lets the check
  // below take a blank as a sign of spacing between tokens.
  BootstrapNodeRecord record{
      "halvo_bootstrap_node",
      2,
      "Node\"1\"",
      PublicNodeMeta{"n", "t", "i", std::nullopt, 3, std::nullopt},
      PassportReferenceV2{"external_json", "https://x/p.json", std::string(64, 'a'), 600, "x"},
      "P",
      "KEY=",
      {"/ip4/192.0.2.1/tcp/1/p2p/P"},
      {"store_and_forward", "relay"},
      MailboxRetention{1, 2, 3, 4},
      {TurnEndpoint{{"turn:a?transport=udp"}, std::nullopt}},
      "c",
      "e",
      "ed25519",
      "SIG="};
  const std::string compact = record.serialize();
  EXPECT_EQ(compact.find(' '), std::string::npos);
  // Unset members inside the nested objects are written as null, unlike unset members of the
  // record itself, which are left out.
  EXPECT_NE(compact.find(R"("public_meta":{"name":"n","title":"t","info":"i","url":null,)"
                         R"("order":3,"cluster":null})"),
            std::string::npos);
  EXPECT_NE(compact.find(R"("turn_endpoints":[{"urls":["turn:a?transport=udp"],"priority":null}])"),
            std::string::npos);
  for (const auto& text : {compact, record.serialize_pretty()}) {
    auto back = BootstrapNodeRecord::deserialize(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, record);
  }
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: reads
};

class BootstrapNodeRecordReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BootstrapNodeRecordReading, ReadsOrFailsWithText) {
  const auto& c = GetParam();
  auto record = BootstrapNodeRecord::deserialize(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(record) << record.error().text();
  } else {
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().text().find(c.error), std::string::npos) << record.error().text();
  }
}

// Elements may be at most 16, the size of the table: the record's 15 members and one too many.
// Thirteen ends with the expiry and leaves two optional members out.
std::string positional(int elements) {
  const char* values[] = {R"("halvo_bootstrap_node")",
                          "1",
                          "null",
                          "null",
                          "null",
                          R"("P")",
                          "null",
                          "[]",
                          "[]",
                          "null",
                          "[]",
                          R"("c")",
                          R"("e")",
                          "null",
                          "null",
                          "null"};
  std::string text = "[";
  for (int i = 0; i < elements; ++i) {
    text += (i ? "," : "") + std::string(values[i]);
  }
  return text + "]";
}

// Omitting capabilities is fine but null is not. A null still counts as an occurrence, so a second
// node_name is a duplicate. Three positional elements reach index 2; 3 and 4 have defaults, so the
// error names 5, the peer id. The nested public_meta has no such leeway in positional form and
// stops at index 3, though keyed it may omit its last three members. The passport case uses the
// largest 64-bit ttl, which leaves the missing expiry as the one fault. Type x with version 9
// reads: parsing does not judge either.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapNodeRecordReading,
    ::testing::Values(
        ReadCase{"null_name_is_absent", with_member(R"("node_name":null)"), ""},
        ReadCase{"null_capabilities_fail", with_member(R"("capabilities":null)"),
                 "invalid type: null"},
        ReadCase{"name_twice", with_member(R"("node_name":null,"node_name":"x")"),
                 "duplicate field `node_name`"},
        ReadCase{"unknown_member_skipped", with_member(R"("extra":{"a":[1,{"b":null}]})"), ""},
        ReadCase{"version_max",
                 R"({"record_type":"t","record_version":4294967295,"peer_id":"P",)"
                 R"("multiaddrs":[],"created_at":"c","expires_at":"e"})",
                 ""},
        ReadCase{"version_too_big",
                 R"({"record_type":"t","record_version":4294967296,"peer_id":"P",)"
                 R"("multiaddrs":[],"created_at":"c","expires_at":"e"})",
                 "invalid value"},
        ReadCase{"version_negative",
                 R"({"record_type":"t","record_version":-1,"peer_id":"P",)"
                 R"("multiaddrs":[],"created_at":"c","expires_at":"e"})",
                 "invalid value"},
        ReadCase{"version_float",
                 R"({"record_type":"t","record_version":1.0,"peer_id":"P",)"
                 R"("multiaddrs":[],"created_at":"c","expires_at":"e"})",
                 "invalid type"},
        ReadCase{"no_version",
                 R"({"record_type":"t","peer_id":"P","multiaddrs":[],)"
                 R"("created_at":"c","expires_at":"e"})",
                 "missing field `record_version`"},
        ReadCase{"not_a_record", "7", "expected struct BootstrapNodeRecord"},
        ReadCase{"positional_13", positional(13), ""},
        ReadCase{"positional_3", positional(3),
                 "invalid length 5, expected struct BootstrapNodeRecord with 15 elements"},
        ReadCase{"positional_16", positional(16), "trailing characters"},
        ReadCase{"text_after_record", std::string(kRequiredOnly) + " x", "trailing characters"},
        ReadCase{"meta_without_optionals",
                 with_member(R"("public_meta":{"name":"a","title":"b",)"
                             R"("info":"c"})"),
                 ""},
        ReadCase{"meta_positional_short", with_member(R"("public_meta":["a","b","c"])"),
                 "invalid length 3, expected struct PublicNodeMeta with 6 elements"},
        ReadCase{"turn_priority_max",
                 with_member(R"("turn_endpoints":[{"urls":[],"priority":65535}])"), ""},
        ReadCase{"turn_priority_too_big",
                 with_member(R"("turn_endpoints":[{"urls":[],"priority":65536}])"),
                 "invalid value"},
        ReadCase{"passport_without_expiry",
                 with_member(R"("passport_reference":{"kind":"k","url":"u","sha256":"s",)"
                             R"("cache_ttl_seconds":18446744073709551615})"),
                 "missing field `expires_at`"},
        ReadCase{"retention_missing_member",
                 with_member(R"("mailbox_retention":{"signal_ttl_seconds":1,)"
                             R"("message_ttl_seconds":2,"max_message_blob_bytes":4})"),
                 "missing field `max_pending_messages_per_recipient`"},
        ReadCase{"other_record_type",
                 R"({"record_type":"x","record_version":9,"peer_id":"P",)"
                 R"("multiaddrs":[],"created_at":"c","expires_at":"e"})",
                 ""}),
    [](const auto& row) { return row.param.name; });

TEST(BootstrapNodeRecord, NestedDefaultsAreWrittenAsNull) {
  auto record = BootstrapNodeRecord::deserialize(
      with_member(R"("public_meta":{"name":"a","title":"b","info":"c"},"capabilities":[])"));
  ASSERT_TRUE(record);
  EXPECT_EQ(codec::to_json(*record->public_meta),
            R"({"name":"a","title":"b","info":"c","url":null,"order":null,"cluster":null})");
  // An empty list is dropped on writing, so a record read with empty capabilities does not give
  // back its own text.
  EXPECT_EQ(record->serialize().find("capabilities"), std::string::npos);
}

}  // namespace
}  // namespace halvo::records
