// Device-sync journal payloads: written form and the readers' rules.
#include "records/sync_event.h"

#include <gtest/gtest.h>

#include "records/envelope_json.h"

namespace halvo::records {
namespace {

constexpr std::string_view kMinimal =
    R"({"v":1,"kind":"message","message_id":"m-1","conversation_key":"key=","text":"hi",)"
    R"("quote":null,"created_at":"2026-12-21T20:15:00+00:00"})";

TEST(SyncEventTest, MessageEventWrittenForm) {
  CanonicalMessageEvent event;
  event.message_id = "m-1";
  event.conversation_key = "key=";
  event.text = "hi";
  event.created_at = "2026-12-21T20:15:00+00:00";
  EXPECT_EQ(event.serialize().value(), kMinimal);
  event.quote = CanonicalQuote{"q", "e", "a"};
  event.attachment = CanonicalAttachment{"t", "f", "m", "k", 1, "s", "fk", 2, 1};
  const std::string full = event.serialize().value();
  EXPECT_EQ(
      full,
      R"({"v":1,"kind":"message","message_id":"m-1","conversation_key":"key=","text":"hi",)"
      R"("quote":{"message_id":"q","excerpt":"e","author_public_key":"a"},)"
      R"("attachment":{"transfer_id":"t","file_name":"f","mime_type":"m","media_kind":"k",)"
      R"("size_bytes":1,"sha256_b64":"s","file_key_b64":"fk","chunk_size":2,"chunk_count":1},)"
      R"("created_at":"2026-12-21T20:15:00+00:00"})");
  EXPECT_EQ(CanonicalMessageEvent::deserialize(full).value(), event);
}

// A device journals the messages it stores with every object's members in name order (the
// bytes its earlier hand-written writer produced); a replayed event is journalled in table order.
// Both stay readable, and the name-order writer keeps producing the stored bytes.
TEST(SyncEventTest, MessageEventInNameOrderMatchesTheJournalledBytes) {
  CanonicalMessageEvent plain;
  plain.message_id = "m-1";
  plain.conversation_key = "key=";
  plain.text = "say \"hi\"\n";
  plain.created_at = "2026-12-21T20:15:00+00:00";
  CanonicalMessageEvent full = plain;
  full.quote = CanonicalQuote{"q", "e", "a"};
  full.attachment = CanonicalAttachment{"t", "f", "m", "k", 1, "s", "fk", 262144, 3};
  struct Row {
    const CanonicalMessageEvent* event;
    std::string stored;  // as journalled by a device that stored the message
  };
  const Row rows[] = {
      {&plain,
       R"({"conversation_key":"key=","created_at":"2026-12-21T20:15:00+00:00","kind":"message",)"
       R"("message_id":"m-1","quote":null,"text":"say \"hi\"\n","v":1})"},
      {&full,
       R"({"attachment":{"chunk_count":3,"chunk_size":262144,"file_key_b64":"fk","file_name":"f",)"
       R"("media_kind":"k","mime_type":"m","sha256_b64":"s","size_bytes":1,"transfer_id":"t"},)"
       R"("conversation_key":"key=","created_at":"2026-12-21T20:15:00+00:00","kind":"message",)"
       R"("message_id":"m-1","quote":{"author_public_key":"a","excerpt":"e","message_id":"q"},)"
       R"("text":"say \"hi\"\n","v":1})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.event->serialize_in_name_order(), row.stored);
    EXPECT_EQ(CanonicalMessageEvent::deserialize(row.stored).value(), *row.event) << row.stored;
    const std::string table_order = row.event->serialize().value();
    EXPECT_NE(table_order, row.stored);
    EXPECT_EQ(table_order.size(), row.stored.size());
    EXPECT_EQ(CanonicalMessageEvent::deserialize(table_order).value(), *row.event) << table_order;
  }
}

TEST(SyncEventTest, MessageEventReaderRules) {
  struct Row {
    std::string payload;
    bool reads;
  };
  const std::string required_only =
      R"({"created_at":"t","text":"hi","conversation_key":"k","message_id":"m","kind":"message","v":1})";
  const std::vector<Row> rows = {
      {required_only, true},
      {R"( {"v":-4,"kind":"x","message_id":"m","conversation_key":"k","text":"t","attachment":null,)"
       R"("extra":[{"a":[1]}],"created_at":"t"} )",
       true},
      {R"([1,"message","m","k","t",null,null,"c"])", true},
      {R"([1,"message","m","k","t",null,null])", false},
      {R"([1,"message","m","k","t",null,null,"c","more"])", false},
      {R"({"v":1,"kind":"message","message_id":"m","conversation_key":"k","text":"t","text":"u",)"
       R"("created_at":"c"})",
       false},
      {R"({"v":1,"kind":"message","message_id":"m","conversation_key":"k","text":null,)"
       R"("created_at":"c"})",
       false},
      {R"({"v":1.5,"kind":"message","message_id":"m","conversation_key":"k","text":"t","created_at":"c"})",
       false},
      {R"({"v":"1","kind":"message","message_id":"m","conversation_key":"k","text":"t","created_at":"c"})",
       false},
      {R"({"v":9223372036854775808,"kind":"message","message_id":"m","conversation_key":"k",)"
       R"("text":"t","created_at":"c"})",
       false},
      {R"({"v":1,"kind":"message","message_id":"m","conversation_key":"k","text":"t",)"
       R"("quote":{"message_id":"q","excerpt":"e"},"created_at":"c"})",
       false},
      {R"({"v":1,"kind":"message","message_id":"m","conversation_key":"k","text":"t","created_at":"c",)"
       R"("attachment":{"transfer_id":"t","file_name":"f","mime_type":"m","media_kind":"k",)"
       R"("size_bytes":1,"sha256_b64":"s","file_key_b64":"fk","chunk_size":2}})",
       false},
      {std::string(kMinimal) + " x", false},
      {"\"message\"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CanonicalMessageEvent::deserialize(row.payload).has_value(), row.reads)
        << row.payload;
  }
  // Absent and null attachments read alike and are left out when written again.
  auto read = CanonicalMessageEvent::deserialize(
      R"({"v":1,"kind":"message","message_id":"m-1","conversation_key":"key=","text":"hi",)"
      R"("attachment":null,"created_at":"2026-12-21T20:15:00+00:00"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serialize().value(), kMinimal);
}

TEST(SyncEventTest, ReadStateAndPeerAuthoredEvents) {
  auto read = ReadStateEvent::deserialize(
      R"({"v":1,"kind":"read","conversation_key":"k","up_to_created_at":"a","read_at":"b"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->read_at, "b");
  EXPECT_FALSE(ReadStateEvent::deserialize(
      R"({"v":1,"kind":"read","conversation_key":"k","up_to_created_at":"a"})"));
  EXPECT_TRUE(ReadStateEvent::deserialize(R"([1,"read","k","a","b"])"));

  MessageEnvelope envelope;
  envelope.protocol_version = "halvo-p2pmsg/1.3";
  envelope.message_envelope_version = 2;
  envelope.message_id = "m";
  const std::string env = message_envelope_to_json(envelope);
  struct Row {
    std::string payload;
    bool reads;
    bool has_key;
  };
  std::string missing_member = env;
  missing_member.replace(missing_member.find(R"("nonce":"",)"), 11, "");
  const std::vector<Row> rows = {
      {R"({"v":1,"envelope":)" + env + "}", true, false},
      {R"({"v":1,"envelope":)" + env + R"(,"content_key_b64":null})", true, false},
      {R"({"v":1,"envelope":)" + env + R"(,"content_key_b64":"a2V5"})", true, true},
      {"[1," + env + "]", true, false},
      {R"({"v":1,"envelope":)" + missing_member + "}", false, false},
      {R"({"v":1,"envelope":"text"})", false, false},
      {R"({"v":1})", false, false},
  };
  for (const auto& row : rows) {
    auto event = PeerAuthoredEvent::deserialize(row.payload);
    ASSERT_EQ(event.has_value(), row.reads) << row.payload;
    if (event) {
      EXPECT_EQ(event->envelope, envelope);
      EXPECT_EQ(event->content_key_b64.has_value(), row.has_key);
    }
  }
}

}  // namespace
}  // namespace halvo::records
