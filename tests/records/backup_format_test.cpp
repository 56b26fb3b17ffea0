// The backup documents as read back: the payload's required and defaulted members in both
// forms, the cell and row types, the header's defaults, and a written document reading back.
#include "records/backup_format.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::records {
namespace {

// The ten required members, each an empty array, followed by `more` members.
std::string payload_object(const std::string& more = "", const std::string& skip = "") {
  // The text in more must bring its own leading comma, because it is pasted straight after the
  // last array. skip names one required member to leave out, either to test its absence or to let
  // more supply it with other contents.
  std::string out = "{";
  bool first = true;
  for (const char* name :
       {"app_meta", "identities", "contacts", "chats", "chat_members", "messages", "outbox",
        "delivery_receipts", "backup_meta", "bootstrap_nodes"}) {
    if (name == skip) {
      continue;
    }
    // The comma depends on first, not on the loop position, so the object stays valid even when
    // the skipped member is app_meta, the first in the list.
    out += std::string(first ? "" : ",") + "\"" + name + "\":[]";
    first = false;
  }
  return out + more + "}";
}

std::string message_of(const codec::CodecResult<BackupPayload>& read) {
  return read ? std::string("ok") : read.error().message();
}

TEST(BackupPayloadReader, RefusesWhatIsNotAPayload) {
  struct Case {
    std::string text;
    std::string message;  // "ok" when the payload reads
  };
  // Null is taken for the identity key but refused for message_attachments and for a call_log row.
  // In the positional form the reported length is the zero-based index of the first element that
  // cannot be left out: six arrays fill indexes 0 to 5, index 6 has a default, so the error says
  // 7. An eighteenth element is reported as trailing characters because the struct has 17.
  const Case cases[] = {
      {payload_object(), "ok"},
      {payload_object(",\"libp2p_identity_key_b64\":null"), "ok"},
      {payload_object(",\"message_attachments\":null"), "invalid type: null, expected a sequence"},
      {payload_object("", "bootstrap_nodes"), "missing field `bootstrap_nodes`"},
      {payload_object(",\"contacts\":[]"), "duplicate field `contacts`"},
      {payload_object(",\"call_log\":[[\"c1\", 5]]"),
       "invalid type: integer `5`, expected a string"},
      {payload_object(",\"call_log\":[null]"), "invalid type: null, expected a sequence"},
      {payload_object(",\"call_log\":[[[\"x\"]]]"), "invalid type: sequence, expected a string"},
      {payload_object(",\"call_log\":[[{}]]"), "invalid type: map, expected a string"},
      {payload_object(",\"extra\":{\"rows\":[[1,2]]}"), "ok"},
      {"[[],[],[],[],[],[],[],[],[],[],[]]", "ok"},
      {"[[],[],[],[],[],[]]", "invalid length 7, expected struct BackupPayload with 17 elements"},
      {"[[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],null,[]]", "trailing characters"},
      {payload_object() + " x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(read_backup_payload(c.text)), c.message);
  }
  // The position is part of the full text.
  auto missing = read_backup_payload("{\n\"app_meta\":[]}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing field `identities` at line 2 column 14");
}

TEST(BackupPayloadReader, SettingsAndReceiptsAreTextsOnly) {
  struct Case {
    std::string member;
    std::string message;
  };
  // Two texts fail on length, while a fourth is met where the closing bracket was due and so reads
  // as trailing characters. The receipt row is short as well, but its null is met first and
  // decides the error.
  const Case cases[] = {
      {"\"app_meta\":[[\"k\",\"v\",\"t\"]]", "ok"},
      {"\"app_meta\":[[\"k\",\"v\"]]", "invalid length 2, expected a tuple of size 3"},
      {"\"app_meta\":[[\"k\",\"v\",\"t\",\"u\"]]", "trailing characters"},
      {"\"app_meta\":[[\"k\",null,\"t\"]]", "invalid type: null, expected a string"},
      {"\"delivery_receipts\":[[\"r\",null]]", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Cuts the name out from between the first two quotes. Passing it as skip keeps the built
    // object from holding the member twice, which would fail as a duplicate field instead.
    const std::string name = c.member.substr(1, c.member.find('"', 1) - 1);
    EXPECT_EQ(message_of(read_backup_payload(payload_object("," + c.member, name))), c.message);
  }
}

TEST(BackupPayloadReader, RowsKeepTheirCellsAndNulls) {
  auto read =
      read_backup_payload(payload_object(",\"call_log\":[[\"c1\",null,\"x\"],[\"c2\"]]", ""));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->call_log.size(), 2u);
  // A null cell stays in its place as an empty optional, so later cells keep their column. Rows
  // may differ in length.
  EXPECT_EQ(read->call_log[0], (BackupRow{"c1", std::nullopt, "x"}));
  EXPECT_EQ(read->call_log[1], (BackupRow{"c2"}));
  EXPECT_FALSE(read->libp2p_identity_key_b64.has_value());

  BackupPayload written = *read;
  written.libp2p_identity_key_b64 = "a2V5";
  written.delivery_receipts = {{"r", "m", "k", "delivered", "t"}};
  auto again = read_backup_payload(write_backup_payload(written));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->call_log, written.call_log);
  EXPECT_EQ(again->delivery_receipts, written.delivery_receipts);
  EXPECT_EQ(again->libp2p_identity_key_b64, written.libp2p_identity_key_b64);
}

TEST(BackupDocumentReader, HeaderDefaultsAndRoundTrip) {
  // Leaves out backup_kind and profile_display_name, the two metadata members whose defaults are
  // checked below.
  const std::string minimal =
      R"({"metadata":{"backup_format_version":2,"app_version":"1","created_at":"t",)"
      R"("database_schema_version":26,"crypto_suite_version":"s","profile_public_id":"p",)"
      R"("kdf":"argon2id","kdf_params":{"salt_bytes":16}},"salt":"a","nonce":"b","ciphertext":"c"})";
  auto doc = read_backup_document(minimal);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->metadata.backup_kind, "full");
  EXPECT_FALSE(doc->metadata.profile_display_name.has_value());

  auto text = write_backup_document(*doc);
  ASSERT_TRUE(text.has_value());
  // An absent name is written as null, not dropped. The space after the colon and the two-space
  // indent in the next check show the indented style.
  EXPECT_NE(text->find("\"profile_display_name\": null"), std::string::npos);
  EXPECT_NE(text->find("\n  \"salt\": \"a\""), std::string::npos);
  auto again = read_backup_document(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->metadata.kdf_params, doc->metadata.kdf_params);
  EXPECT_EQ(again->ciphertext, "c");

  struct Case {
    std::string text;
    std::string message;
  };
  // The first fault in text order decides: in the last case the empty metadata fails before the
  // bad byte in salt is reached. In the positional case six elements cover indexes 0 to 5, 6 and 7
  // have defaults, and index 8 is the first one required.
  const Case cases[] = {
      {R"({"salt":"a","nonce":"b","ciphertext":"c"})", "missing field `metadata`"},
      {"null", "invalid type: null, expected struct BackupFile"},
      {R"({"metadata":[2,"1","t",26,"s","p"],"salt":"a","nonce":"b","ciphertext":"c"})",
       "invalid length 8, expected struct BackupMetadata with 10 elements"},
      {"{\"metadata\":{},\"salt\":\"\xff\",\"nonce\":\"b\",\"ciphertext\":\"c\"}",
       "missing field `backup_format_version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_backup_document(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
  }
  // Invalid UTF-8 in any text fails the whole read.
  EXPECT_FALSE(read_backup_document(
                   R"({"metadata":{"backup_format_version":2,"app_version":")"
                   "\xc3\x28"
                   R"(",)"
                   R"("created_at":"t","database_schema_version":26,"crypto_suite_version":"s",)"
                   R"("profile_public_id":"p","kdf":"argon2id","kdf_params":{}},"salt":"a",)"
                   R"("nonce":"b","ciphertext":"c"})")
                   .has_value());
}

}  // namespace
}  // namespace halvo::records
