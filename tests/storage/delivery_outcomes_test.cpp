/*
 * Checks what a read receipt, a delivery acknowledgement and a transfer restart do to the message,
 * outbox and attachment rows of a profile database. Each test writes its starting rows with plain
 * SQL, calls the function under test with the fixture's storage and clock, and reads the rows back
 * as text. The link between the tables is the message id: an acknowledgement settles the
 * recipient's outbox row, and the attachment's chunk counts decide whether that row has to stay
 * open. Expected times come from the fixture's clock, which stands at 10:00:00 until a test
 * advances it.
 */
#include "storage/delivery_outcomes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

// The helpers paste their arguments straight into the SQL text, so ids and statuses must not
// contain a single quote. Columns a test does not care about get short placeholders.
class DeliveryOutcomesTest : public ProfileDb {
 protected:
  // `sent_at` is an SQL expression, not a string: pass NULL as it is, or a text with its own
  // quotes, as in 'early'.
  void message(const std::string& id, const std::string& status,
               const std::string& recipient = "peer", const std::string& direction = "outbound",
               const std::string& sent_at = "NULL") {
    exec(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at, sent_at) VALUES ('" +
        id + "', '" + id + "', 'chat', 'own', '" + recipient + "', '" + direction + "', 'x', '" +
        status + "', 'p', 2, 'c', 't', " + sent_at + ")");
  }
  // The row starts without a next_retry_at, so a time seen there later was set by the call under
  // test.
  void outbox(const std::string& id, const std::string& message_id, const std::string& recipient,
              const std::string& status = "sent") {
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, created_at, updated_at) VALUES ('" +
        id + "', '" + message_id + "', 'chat', '" + recipient + "', '{}', '" + status +
        "', 0, 't', 't')");
  }
  // The row id is derived from the message id, which allows one attachment per message.
  // bytes_transferred starts at 7 rather than 0 so that a reset can be seen.
  void attachment(const std::string& message_id, std::int64_t acked, std::int64_t count,
                  const std::string& extra = "") {
    exec(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
        "updated_at, chunks_acked, bytes_transferred) VALUES ('a-" +
        message_id + "', '" + message_id + "', 't-" + message_id +
        "', 'outbound', 'n', 'm', 'file', 10, 's', 'k', 1, " + std::to_string(count) +
        ", 'available', 10, 't', 't', " + std::to_string(acked) + ", 7)");
    // `extra` is the SET part of an UPDATE run after the insert, so a case can override a value
    // fixed above, such as the status 'available'.
    if (!extra.empty()) {
      exec("UPDATE message_attachments SET " + extra + " WHERE message_id = '" + message_id + "'");
    }
  }
  std::string status(const std::string& id) {
    return scalar("SELECT status FROM messages WHERE message_id = '" + id + "'");
  }
  // COALESCE is needed because joining with NULL in SQLite yields NULL, which would lose the
  // status too. A row with no retry time reads as "sent|-".
  std::string outbox_status(const std::string& id) {
    return scalar("SELECT status || '|' || COALESCE(next_retry_at, '-') FROM outbox WHERE id = '" +
                  id + "'");
  }
};

TEST_F(DeliveryOutcomesTest, ReadReceiptMarksOnlyAcknowledgedMessagesSentToItsSender) {
  message("sent", "sent");
  message("delivered", "delivered");
  message("read", "read");
  message("pending", "pending");
  message("inbound", "delivered", "peer", "inbound");
  message("other", "delivered", "someone-else");
  message("to-account", "sent", "account");
  message("to-revoked", "sent", "account2");
  // The receipt comes from the key 'peer', which is also the signing key of one device in each
  // account. A message addressed to an account therefore counts as sent to 'peer' while that
  // device is active (d1), but not once it is revoked (d2).
  exec(
      "INSERT INTO account_devices(id, account_id, device_id, device_signing_public_key, "
      "device_peer_id, descriptor_version, descriptor_expires_at, status, first_seen_at, "
      "last_seen_at) VALUES ('d1', 'account', 'dev', 'peer', 'pid', 1, 'x', 'active', 't', 't'),"
      "('d2', 'account2', 'dev', 'peer', 'pid2', 1, 'x', 'revoked', 't', 't')");
  const std::vector<std::string> ids = {"sent",  "delivered",  "read",       "pending", "inbound",
                                        "other", "to-account", "to-revoked", "unknown"};
  auto marked = apply_read_receipt(storage_, "peer", ids, clock_);
  ASSERT_TRUE(marked.has_value()) << marked.error().debug();
  // Sorted before comparing, so the test does not depend on the order in which the ids are
  // returned.
  std::vector<std::string> sorted = *marked;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"delivered", "sent", "to-account"}));
  // The three newly marked messages share one read time. The row inserted as already read has none
  // and is filtered out.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT read_at) FROM messages WHERE status = 'read' AND "
                   "read_at IS NOT NULL"),
            "1");
  for (const char* unchanged : {"pending", "inbound", "other", "to-revoked"}) {
    EXPECT_NE(status(unchanged), "read") << unchanged;
  }
  // A message that was already read is neither reported again nor given a read time.
  EXPECT_EQ(scalar("SELECT read_at FROM messages WHERE message_id = 'read'"), "<null>");

  auto none = apply_read_receipt(storage_, "peer", std::vector<std::string>{"unknown"}, clock_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto empty = apply_read_receipt(storage_, "peer", {}, clock_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The existing sent_at 'early' survives while the empty delivered_at takes the clock's time, and
// the status does not fall back from read to delivered. The result is false because there is no
// attachment waiting for chunks.
TEST_F(DeliveryOutcomesTest, AcknowledgementKeepsReadAndFillsTimesOnce) {
  message("m", "read", "peer", "outbound", "'early'");
  outbox("o", "m", "peer");
  auto result = mark_outbox_delivered(storage_, "m", "peer", clock_);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(status("m"), "read");
  EXPECT_EQ(scalar("SELECT sent_at || '|' || delivered_at FROM messages"),
            "early|2026-03-01T10:00:00+00:00");
  EXPECT_EQ(outbox_status("o"), "delivered|-");
}

// The result says whether chunks are still owed. With 3 of 10 acknowledged and nothing stopping
// the transfer, the outbox row goes back to pending, due at once, and its device attempt stays.
// Otherwise the row becomes delivered and the attempt is removed. The message itself is delivered
// either way.
TEST_F(DeliveryOutcomesTest, AcknowledgementHoldsTheRowOpenOnlyForALiveTransfer) {
  struct Row {
    const char* name;
    std::int64_t acked;
    std::string extra;
    bool needs;
  };
  const std::vector<Row> rows = {
      {"3 of 10", 3, "", true},
      {"10 of 10", 10, "", false},
      {"sender paused", 3, "sender_paused = 1", false},
      {"receiver paused", 3, "receiver_paused = 1", false},
      {"declined", 3, "receiver_decision = 'declined'", false},
      {"ended", 3, "terminal_reason = 'sender_cancelled'", false},
      {"deleted file", 3, "status = 'deleted'", false},
  };
  // All cases share one database, so each gets its own message id.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "m" + std::to_string(n++);
    message(id, "sent");
    outbox("o-" + id, id, "peer");
    attachment(id, row.acked, 10, row.extra);
    exec(
        "INSERT INTO outbox_device_attempts(attempt_id, message_id, device_id, state, "
        "started_at) VALUES ('at-" +
        id + "', '" + id + "', 'dev', 'sending', 't')");
    auto result = mark_outbox_delivered(storage_, id, "peer", clock_);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(*result, row.needs);
    EXPECT_EQ(status(id), "delivered");
    EXPECT_EQ(outbox_status("o-" + id),
              row.needs ? "pending|2026-03-01T10:00:00+00:00" : "delivered|-");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox_device_attempts WHERE message_id = '" + id + "'"),
              row.needs ? "1" : "0");
  }
}

TEST_F(DeliveryOutcomesTest, AcknowledgementTouchesOnlyTheAcknowledgingRecipient) {
  message("g", "sent", "peer");
  outbox("o-peer", "g", "peer");
  outbox("o-other", "g", "other");
  // A key without an outbox row for the message changes nothing, and this is a plain false rather
  // than an error.
  auto stranger = mark_outbox_delivered(storage_, "g", "stranger", clock_);
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(*stranger);
  EXPECT_EQ(status("g"), "sent");
  EXPECT_EQ(outbox_status("o-peer"), "sent|-");
  auto other = mark_outbox_delivered(storage_, "g", "other", clock_);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(outbox_status("o-other"), "delivered|-");
  EXPECT_EQ(outbox_status("o-peer"), "sent|-");
  auto unknown = mark_outbox_delivered(storage_, "nope", "peer", clock_);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

// The two questions look at different things. For a read message with 3 of 10 chunks the first
// says yes even though the transfer was cancelled, while the second says no. For a pending message
// with a live transfer the answers swap.
TEST_F(DeliveryOutcomesTest, NeedsChunksQuestionsDiffer) {
  message("r", "read");
  attachment("r", 3, 10, "terminal_reason = 'sender_cancelled'");
  EXPECT_TRUE(*delivered_message_needs_chunks(storage_, "r"));
  EXPECT_FALSE(*outbound_transfer_needs_chunks(storage_, "r"));
  message("p", "pending");
  attachment("p", 3, 10);
  EXPECT_FALSE(*delivered_message_needs_chunks(storage_, "p"));
  EXPECT_TRUE(*outbound_transfer_needs_chunks(storage_, "p"));
  EXPECT_FALSE(*outbound_transfer_needs_chunks(storage_, "missing"));
}

TEST_F(DeliveryOutcomesTest, RestartResetsProgressAndReopensEveryRow) {
  message("m", "delivered");
  attachment("m", 10, 10);
  outbox("o1", "m", "peer", "delivered");
  outbox("o2", "m", "peer2", "failed");
  // Moves the clock so that the retry times below can be told to come from the moment of the
  // restart.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(restart_outbound_attachment(storage_, "m", clock_).has_value());
  EXPECT_EQ(scalar("SELECT chunks_acked || '|' || bytes_transferred FROM message_attachments"),
            "0|0");
  EXPECT_EQ(outbox_status("o1"), "pending|2026-03-01T10:00:01+00:00");
  EXPECT_EQ(outbox_status("o2"), "pending|2026-03-01T10:00:01+00:00");
  EXPECT_EQ(status("m"), "delivered");

  // With the file deleted there is nothing to send again: the restart fails and the outbox row
  // stays delivered instead of being reopened.
  message("d", "delivered");
  attachment("d", 4, 10, "status = 'deleted'");
  outbox("od", "d", "peer", "delivered");
  auto gone = restart_outbound_attachment(storage_, "d", clock_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), core::AppErrorKind::MessageNotFound);
  EXPECT_EQ(outbox_status("od"), "delivered|-");
}

}  // namespace
}  // namespace halvo::storage
