/*
 * Checks that an outgoing attachment message is stored as one unit made of database rows and an
 * encrypted blob file. The fixture seeds a chat, builds manifests and sends through one helper;
 * the tests then read raw columns, the journal payload and the blob back. Failures are provoked
 * with SQL triggers that abort a chosen write or with ids that are already stored. After a failure
 * the rows must be rolled back and a blob written by that call removed, while a blob of an earlier
 * message stays. Notes to oneself take a separate path that also updates the chat row and queues
 * nothing.
 */
#include "storage/message_insert.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "records/envelope_json.h"
#include "storage/attachment_files.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::ProfileDb;

constexpr const char* kOwn = "own-key==";
constexpr const char* kPeer = "peer-key==";

// Everything but the message id is fixed, so calling it again with the same id gives the same
// text; the outbox comparison relies on that. The stored message takes its id from here.
std::string envelope_text(const std::string& message_id) {
  records::MessageEnvelope envelope;
  envelope.protocol_version = "halvo-p2pmsg/1.3";
  envelope.message_envelope_version = 2;
  envelope.crypto_suite_version = "suite";
  envelope.envelope_type = "direct";
  envelope.message_id = message_id;
  envelope.chat_id = "chat-1";
  envelope.sender_public_key = kOwn;
  envelope.recipient_public_key = kPeer;
  envelope.ciphertext = "Y2lwaGVy";
  envelope.nonce = "bm9uY2U=";
  envelope.signature = "c2ln";
  envelope.created_at = "2026-03-01T10:00:00+00:00";
  envelope.ephemeral_public_key = "ZXBo";
  return records::message_envelope_to_json(envelope);
}

class MessageInsertTest : public ProfileDb {
 protected:
  // 't0' is deliberately not a timestamp: any write of a real time to the chat row becomes
  // visible.
  MessageInsertTest() {
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
        "('chat-1', 'direct', 't0', 't0')");
  }
  // The quotes in the default name exercise JSON escaping in the journal payload. Each call yields
  // a new transfer id, even for equal content, and with it a separate blob directory.
  records::AttachmentManifestWire manifest(const core::Bytes& content,
                                           const std::string& name = "pic \"1\".png") {
    auto m = attachment_manifest_from_bytes(name, "image/png", content, "a2V5a2V5", 262144);
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  // The defaults describe a plain send to the peer without a quote, so each test spells out just
  // the arguments it varies.
  core::Result<MessageView> send(const records::AttachmentManifestWire& m,
                                 const core::Bytes& content,
                                 const std::optional<std::string>& recipient = kPeer,
                                 const std::string& envelope = envelope_text("msg-1"),
                                 const std::optional<records::QuotedMessageWire>& quote = {}) {
    return insert_outbound_attachment_message(storage_, profile(), key(), "chat-1", kOwn, recipient,
                                              "caption", envelope, quote, m,
                                              AttachmentBytes{content}, clock_);
  }
  std::string count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
  std::string journal_payload() {
    auto page = list_sync_journal(storage_, key(), {}, 10, 1 << 20);
    EXPECT_TRUE(page.has_value());
    return page && !page->events.empty() ? page->events.back().payload_json : "<none>";
  }
};

TEST_F(MessageInsertTest, StoresTheFourRowsAtOneInstant) {
  const core::Bytes content(1000, 7);
  const auto m = manifest(content);
  const records::QuotedMessageWire quote{"quoted-1", "secret excerpt", "author=="};
  auto view = send(m, content, kPeer, envelope_text("msg-1"), quote);
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->message_id, "msg-1");
  EXPECT_EQ(view->status, "pending");
  ASSERT_TRUE(view->attachment.has_value());
  EXPECT_EQ(view->attachment->status, "available");
  EXPECT_EQ(view->attachment->file_name, m.file_name);
  ASSERT_TRUE(view->quote.has_value());
  EXPECT_EQ(view->quote->excerpt, "secret excerpt");

  const std::string now = "2026-03-01T10:00:00+00:00";
  EXPECT_EQ(scalar("SELECT created_at || '|' || display_at FROM messages"), now + "|" + now);
  // Due at once, with no retry time before the first attempt ("queued", not "no_route").
  EXPECT_EQ(scalar("SELECT COALESCE(next_retry_at, 'none') || '|' || created_at || '|' || "
                   "updated_at || '|' || status || '|' || retry_count FROM outbox"),
            "none|" + now + "|" + now + "|pending|0");
  EXPECT_EQ(scalar("SELECT envelope_json FROM outbox"), envelope_text("msg-1"));
  // The sender already has the whole file, so the transfer counts as complete from the start: 1000
  // of 1000 bytes.
  EXPECT_EQ(scalar("SELECT bytes_transferred || '|' || total_bytes || '|' || local_rel_path || "
                   "'|' || created_at || '|' || updated_at FROM message_attachments"),
            "1000|1000|attachments/" + m.transfer_id + "/blob.enc|" + now + "|" + now);
  // instr returns 0 when the text does not occur, so the excerpt is not stored in plain form,
  // although the view above returns it readable.
  EXPECT_EQ(scalar("SELECT instr(quoted_excerpt_encrypted, 'secret') FROM messages"), "0");
  // Sending leaves the chat's own timestamp alone, unlike the self note further down.
  EXPECT_EQ(scalar("SELECT updated_at FROM chats"), "t0");

  // Compared as one string, which pins the alphabetical key order and the escaping as well as the
  // values. 1000 bytes fit in one chunk of 262144.
  EXPECT_EQ(journal_payload(),
            R"({"attachment":{"chunk_count":1,"chunk_size":262144,"file_key_b64":"a2V5a2V5",)"
            R"("file_name":"pic \"1\".png","media_kind":"image","mime_type":"image/png",)"
            R"("sha256_b64":")" +
                m.sha256_b64 + R"(","size_bytes":1000,"transfer_id":")" + m.transfer_id +
                R"("},"conversation_key":"peer-key==","created_at":")" + now +
                R"(","kind":"message","message_id":"msg-1","quote":{"author_public_key":)"
                R"("author==","excerpt":"secret excerpt","message_id":"quoted-1"},)"
                R"("text":"caption","v":1})");
  EXPECT_EQ(scalar("SELECT conversation_key || '|' || kind FROM sync_journal"),
            "peer-key==|message_out");
  // Reads the blob from the path stored in the attachment row and decrypts it, which ties the row,
  // the file and the storage key together.
  auto content_back =
      read_attachment_plaintext(profile(), key(), "attachments/" + m.transfer_id + "/blob.enc");
  ASSERT_TRUE(content_back.has_value());
  EXPECT_EQ(*content_back, content);
}

// An envelope that cannot be parsed supplies no id, so one of 36 characters is generated. The
// message and its outbox row must share it, and the text is queued unchanged. With no recipient
// either, no journal entry is written.
TEST_F(MessageInsertTest, UnreadableEnvelopeAndMissingRecipient) {
  const core::Bytes content(10, 1);
  auto view = send(manifest(content), content, std::nullopt, "not an envelope");
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->message_id.size(), 36u);
  EXPECT_EQ(scalar("SELECT message_id FROM outbox"), view->message_id);
  EXPECT_EQ(scalar("SELECT envelope_json FROM outbox"), "not an envelope");
  EXPECT_EQ(scalar("SELECT recipient_public_key FROM outbox"), "<null>");
  EXPECT_EQ(count("sync_journal"), "0");
}

TEST_F(MessageInsertTest, FailureAtAnyStepLeavesNoRowAndNoBlob) {
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"message row", "messages"},
      {"outbox row", "outbox"},
      {"attachment row", "message_attachments"},
      {"journal entry", "sync_journal"},
  };
  // Larger than one chunk: 300000 bytes need two chunks of 262144, so the cleanup also covers a
  // blob of several chunks.
  const core::Bytes content(300000, 9);
  for (const auto& [name, table] : faults) {
    SCOPED_TRACE(name);
    // Aborts the insert into one table per round; rows already written to the other tables by the
    // same call must then disappear too.
    exec("CREATE TRIGGER fault BEFORE INSERT ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    // A new manifest per round, so the directory check below concerns this round's transfer.
    const auto m = manifest(content);
    auto view = send(m, content);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), core::AppErrorKind::Internal);
    // Must go before the next round, which creates a trigger of the same name, and before the
    // final send, which has to succeed.
    exec("DROP TRIGGER fault");
    for (const char* t : {"messages", "outbox", "message_attachments", "sync_journal"}) {
      EXPECT_EQ(count(t), "0") << t;
    }
    EXPECT_FALSE(fs::exists(profile() / "attachments" / m.transfer_id));
  }
  // Without a local device the journal appends nothing, and the message is still stored.
  exec("DELETE FROM local_device");
  const core::Bytes small(5, 1);
  ASSERT_TRUE(send(manifest(small), small).has_value());
  EXPECT_EQ(count("messages"), "1");
}

TEST_F(MessageInsertTest, StoredIdsAreRefusedWithoutTouchingTheExistingBlob) {
  const core::Bytes first(100, 1);
  const auto m = manifest(first);
  ASSERT_TRUE(send(m, first).has_value());
  const core::Bytes second(200, 2);
  // The same transfer id again (another message id): the first blob must survive.
  auto same_transfer = send(m, second, kPeer, envelope_text("msg-2"));
  ASSERT_FALSE(same_transfer.has_value());
  EXPECT_EQ(same_transfer.error().kind(), core::AppErrorKind::Internal);
  // The same message id with a new transfer: the new blob is removed again.
  const auto other = manifest(second);
  // The blob directory is new here, so the refusal comes from the message id already stored.
  auto same_message = send(other, second, kPeer, envelope_text("msg-1"));
  ASSERT_FALSE(same_message.has_value());
  EXPECT_FALSE(fs::exists(profile() / "attachments" / other.transfer_id));
  // The refused call carried 200 different bytes for this same path; getting the first 100 back
  // shows that it did not overwrite them.
  auto back =
      read_attachment_plaintext(profile(), key(), "attachments/" + m.transfer_id + "/blob.enc");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, first);
  EXPECT_EQ(count("messages"), "1");
  EXPECT_EQ(count("outbox"), "1");
}

// A note to oneself needs no delivery: it is "read" at once, has the own key as recipient and
// conversation key, and gets no outbox row.
TEST_F(MessageInsertTest, SelfNoteIsReadAndAtomic) {
  const core::Bytes content(50, 3);
  const auto m = manifest(content, "note.txt");
  clock_.advance(std::chrono::seconds(5));
  auto view = insert_self_attachment_note(storage_, profile(), key(), "chat-1", kOwn, "memo", m,
                                          AttachmentBytes{content}, clock_);
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  const std::string now = "2026-03-01T10:00:05+00:00";
  EXPECT_EQ(view->status, "read");
  EXPECT_EQ(view->recipient_public_key, std::optional<std::string>(kOwn));
  // In SQL, joining with a NULL gives NULL, so a single unset time would make the whole comparison
  // fail.
  EXPECT_EQ(scalar("SELECT created_at || sent_at || delivered_at || received_at || display_at "
                   "FROM messages"),
            now + now + now + now + now);
  EXPECT_EQ(scalar("SELECT updated_at FROM chats"), now);
  EXPECT_EQ(count("outbox"), "0");
  EXPECT_EQ(scalar("SELECT conversation_key FROM sync_journal"), kOwn);
  EXPECT_NE(journal_payload().find(R"("quote":null)"), std::string::npos);

  // The chat update is a write that the normal send does not make. Failing it must undo the
  // message and attachment rows, so the counts stay at the one note stored above.
  exec("CREATE TRIGGER fault BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'x'); END");
  const auto m2 = manifest(content);
  auto failed = insert_self_attachment_note(storage_, profile(), key(), "chat-1", kOwn, "memo", m2,
                                            AttachmentBytes{content}, clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(count("messages"), "1");
  EXPECT_EQ(count("message_attachments"), "1");
  EXPECT_FALSE(fs::exists(profile() / "attachments" / m2.transfer_id));
}

}  // namespace
}  // namespace halvo::storage
