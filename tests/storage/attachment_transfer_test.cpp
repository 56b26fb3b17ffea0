/*
 * Checks how control notes steer a transfer on both sides. A peer's note is tested first against
 * the direction of the transfer and its author, then against the last sequence number seen, and
 * only then changes the attachment row, the outbox, the message and, on cancel, the chunk files.
 * Our own side pauses, cancels, counts acknowledged chunks and queues notes of its own. The tests
 * seed the tables with SQL and read columns back after the calls, so they depend on column names
 * and on the fixture's clock.
 */
#include "storage/attachment_transfer.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using records::AttachmentAction;
using testing::ProfileDb;

constexpr const char* kOwn = "own-key";
constexpr const char* kPeer = "peer-key";

class AttachmentTransferTest : public ProfileDb {
 protected:
  AttachmentTransferTest() {
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
        "('direct', 'direct', 't', 't'), ('group', 'group', 't', 't')");
    exec(
        "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
        "('cm1', 'direct', NULL, 'peer-key', 'member', 't')");
  }
  // An outbound row (we send; the peer is the receiver) or an inbound one (the peer sends).
  void transfer(const std::string& id, const std::string& direction,
                const std::string& chat = "direct", const std::string& msg_status = "delivered") {
    // The sender follows from the direction. All ids derive from the one given: id in gives the
    // message in, the attachment a-in, the transfer t-in and the outbox row o-in. The outbox row
    // starts as delivered in both directions, so a later pending shows that a call queued it
    // again.
    const std::string sender = direction == "outbound" ? kOwn : kPeer;
    exec(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at) VALUES ('" +
        id + "', '" + id + "', '" + chat + "', '" + sender + "', '" + direction + "', 'x', '" +
        msg_status + "', 'p', 2, 'c', 't')");
    exec(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
        "updated_at) VALUES ('a-" +
        id + "', '" + id + "', 't-" + id + "', '" + direction +
        "', 'n', 'm', 'file', 10, 's', 'k', 1, 10, '" +
        (direction == "outbound" ? "available" : "pending") + "', 10, 't', 't')");
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, created_at, updated_at) VALUES ('o-" +
        id + "', '" + id + "', '" + chat + "', 'peer-key', '{}', 'delivered', 0, 't', 't')");
  }
  // Acts as a note arriving from the author. The result has three outcomes: an error when refused,
  // false when ignored, true when applied.
  core::Result<bool> note(const std::string& id, AttachmentAction action, std::int64_t seq,
                          const std::string& author = kPeer) {
    return apply_peer_attachment_control(storage_, profile(), author, {action, id, "t-" + id, seq},
                                         clock_);
  }
  // Takes any SQL expression, so joined columns can be checked at once; in SQLite one NULL makes
  // the whole joined text NULL.
  std::string col(const std::string& id, const std::string& expr) {
    return scalar("SELECT " + expr + " FROM message_attachments WHERE message_id = '" + id + "'");
  }
};

TEST_F(AttachmentTransferTest, GateMatrixOwnershipAndSequence) {
  transfer("out", "outbound");
  transfer("in", "inbound");
  transfer("grp", "outbound", "group");
  struct Row {
    const char* name;
    std::string id;
    AttachmentAction action;
    std::string author;
    bool allowed;
  };
  // On our outbound transfer the peer is the receiver and may accept, decline, pause and resume;
  // on an inbound one it is the sender and may pause, resume and cancel. The order matters: the
  // resume row clears the pause before it, and the sequence checks below expect receiver_paused to
  // be 0.
  const std::vector<Row> rows = {
      {"receiver accepts outbound", "out", AttachmentAction::Accept, kPeer, true},
      {"receiver declines outbound", "out", AttachmentAction::Decline, kPeer, true},
      {"receiver pauses outbound", "out", AttachmentAction::Pause, kPeer, true},
      {"receiver resumes outbound", "out", AttachmentAction::Resume, kPeer, true},
      {"receiver cannot cancel", "out", AttachmentAction::Cancel, kPeer, false},
      {"own key on outbound", "out", AttachmentAction::Accept, kOwn, false},
      {"stranger on outbound", "out", AttachmentAction::Accept, "stranger", false},
      {"outbound in a group", "grp", AttachmentAction::Accept, kPeer, false},
      {"sender pauses inbound", "in", AttachmentAction::Pause, kPeer, true},
      {"sender resumes inbound", "in", AttachmentAction::Resume, kPeer, true},
      {"sender cancels inbound", "in", AttachmentAction::Cancel, kPeer, true},
      {"sender cannot accept", "in", AttachmentAction::Accept, kPeer, false},
      {"sender cannot decline", "in", AttachmentAction::Decline, kPeer, false},
      {"stranger on inbound", "in", AttachmentAction::Pause, "stranger", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = col(row.id, "control_seq_remote");
    // A refused note is refused even when stale (seq 0), and whatever its number.
    for (std::int64_t seq : {std::int64_t{0}, std::int64_t{1000}}) {
      auto result = note(row.id, row.action, seq, row.author);
      if (row.allowed) {
        ASSERT_TRUE(result.has_value()) << result.error().debug();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), core::AppErrorKind::MessagePermissionDenied);
        EXPECT_EQ(col(row.id, "control_seq_remote"), before);
      }
    }
    // An allowed row has raised the number to 1000 and may have ended the transfer. Without this
    // reset the 1000 of the next allowed row would count as stale.
    exec(
        "UPDATE message_attachments SET control_seq_remote = 0, status = CASE direction WHEN "
        "'inbound' THEN 'pending' ELSE status END, terminal_reason = NULL");
  }
  // Sequence rule: equal ignored, greater applied (even with a jump), no row is false.
  exec("UPDATE message_attachments SET control_seq_remote = 5");
  EXPECT_FALSE(*note("out", AttachmentAction::Pause, 5));
  EXPECT_EQ(col("out", "receiver_paused"), "0");
  EXPECT_TRUE(*note("out", AttachmentAction::Pause, 9));
  EXPECT_EQ(col("out", "receiver_paused || '|' || control_seq_remote"), "1|9");
  // The author is right but no row has this transfer id; that is ignored, not refused.
  EXPECT_FALSE(*apply_peer_attachment_control(
      storage_, profile(), kPeer, {AttachmentAction::Pause, "out", "t-other", 99}, clock_));
}

// The message is already read and its outbox row delivered. Accepting queues the row again, due at
// the clock's present time; declining takes it out of the queue by setting delivered. The message
// keeps read, since a note must not lower its status, and has sent_at filled by then although the
// insert left it out.
TEST_F(AttachmentTransferTest, OutboundNotesMoveTheOutboxAndMessage) {
  transfer("acc", "outbound", "direct", "read");
  ASSERT_TRUE(*note("acc", AttachmentAction::Accept, 1));
  EXPECT_EQ(scalar("SELECT status || '|' || next_retry_at FROM outbox WHERE id = 'o-acc'"),
            "pending|2026-03-01T10:00:00+00:00");
  ASSERT_TRUE(*note("acc", AttachmentAction::Decline, 2));
  EXPECT_EQ(col("acc", "receiver_decision || '|' || terminal_reason"), "declined|manual_decline");
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'o-acc'"), "delivered");
  EXPECT_EQ(scalar("SELECT status || '|' || sent_at FROM messages WHERE message_id = 'acc'"),
            "read|2026-03-01T10:00:00+00:00");
}

// Rows and files exist for chunks 0, 1 and 3, so 2 is the first gap. After the cancel the chunk
// rows, the files and their folder must all be gone.
TEST_F(AttachmentTransferTest, InboundCancelDeletesChunkRowsAndFiles) {
  transfer("in", "inbound");
  const fs::path chunks = profile() / "attachments/t-in/chunks";
  fs::create_directories(chunks);
  for (int i : {0, 1, 3}) {
    std::ofstream(chunks / (std::to_string(i) + ".chunk")) << "data";
    exec(
        "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
        "created_at) VALUES ('c" +
        std::to_string(i) + "', 'a-in', " + std::to_string(i) + ", 4, 'attachments/t-in/chunks/" +
        std::to_string(i) + ".chunk', 't')");
  }
  // A chunk file no row names (cut off before its row) goes with the others.
  std::ofstream(chunks / "5.chunk") << "data";
  EXPECT_EQ(*next_missing_chunk_index(storage_, "in", "t-in"), std::optional<std::int64_t>(2));
  ASSERT_TRUE(*note("in", AttachmentAction::Cancel, 1));
  EXPECT_EQ(col("in", "status || '|' || terminal_reason"), "failed|sender_cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachment_chunks"), "0");
  EXPECT_FALSE(fs::exists(chunks / "0.chunk"));
  EXPECT_FALSE(fs::exists(chunks / "3.chunk"));
  EXPECT_FALSE(fs::exists(chunks));
  // The attachment row itself remains, so the answer is index 0 and not an empty optional.
  EXPECT_EQ(*next_missing_chunk_index(storage_, "in", "t-in"), std::optional<std::int64_t>(0));
}

TEST_F(AttachmentTransferTest, NextMissingIndexIsTheFirstGap) {
  transfer("in", "inbound");
  struct Case {
    std::vector<int> stored;
    std::int64_t first_missing;
  };
  // A gap at the front counts too, so stored chunks 1 and 2 give 0. Without gaps the answer is one
  // past the last chunk.
  for (const Case& c : {Case{{}, 0}, Case{{0, 1, 2, 3}, 4}, Case{{1, 2}, 0}, Case{{0, 2, 3}, 1},
                        Case{{0, 1, 5, 6}, 2}, Case{{3}, 0}}) {
    exec("DELETE FROM attachment_chunks");
    for (int i : c.stored) {
      exec(
          "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
          "created_at) VALUES ('c" +
          std::to_string(i) + "', 'a-in', " + std::to_string(i) + ", 4, 'p', 't')");
    }
    EXPECT_EQ(*next_missing_chunk_index(storage_, "in", "t-in"),
              std::optional<std::int64_t>(c.first_missing))
        << c.stored.size() << " chunks";
  }
}

// The byte count answers a gap-free transfer from its largest index alone; a count that does not
// tell (a gap, or a count that disagrees with the rows) falls back to the rows themselves.
TEST_F(AttachmentTransferTest, NextMissingIndexReadsTheByteCountOnlyWhenItTellsNoGap) {
  transfer("in", "inbound");
  // Four chunks of 4 bytes, the last of 2: 14 bytes.
  exec(
      "UPDATE message_attachments SET chunk_size = 4, chunk_count = 4, total_bytes = 14 "
      "WHERE id = 'a-in'");
  struct Case {
    std::vector<int> stored;
    std::int64_t bytes;
    std::int64_t first_missing;
  };
  // Without a gap, a largest index of 2 means 3 * 4 = 12 bytes, and index 3 means 14 because the
  // last chunk is short. Chunks 0 and 2 with 8 bytes miss the 12, so the rows are searched and
  // give 1. The last two cases carry counts of 0 and 16 that fit no such sum, and the rows still
  // decide.
  for (const Case& c : {Case{{}, 0, 0}, Case{{0}, 4, 1}, Case{{0, 1, 2}, 12, 3},
                        Case{{0, 1, 2, 3}, 14, 4}, Case{{0, 2}, 8, 1}, Case{{1, 2}, 8, 0},
                        Case{{0, 1, 3}, 10, 2}, Case{{0, 1, 2}, 0, 3}, Case{{0, 2}, 16, 1}}) {
    exec("DELETE FROM attachment_chunks");
    for (int i : c.stored) {
      exec(
          "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
          "created_at) VALUES ('c" +
          std::to_string(i) + "', 'a-in', " + std::to_string(i) + ", " +
          std::to_string(i == 3 ? 2 : 4) + ", 'p', 't')");
    }
    exec("UPDATE message_attachments SET bytes_transferred = " + std::to_string(c.bytes) +
         " WHERE id = 'a-in'");
    EXPECT_EQ(*next_missing_chunk_index(storage_, "in", "t-in"),
              std::optional<std::int64_t>(c.first_missing))
        << c.stored.size() << " chunks, " << c.bytes << " bytes";
  }
}

TEST_F(AttachmentTransferTest, NextMissingIndexAndControlState) {
  transfer("in", "inbound");
  transfer("out", "outbound");
  for (int i : {0, 1, 2}) {
    exec(
        "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
        "created_at) VALUES ('c" +
        std::to_string(i) + "', 'a-in', " + std::to_string(i) + ", 4, 'p', 't')");
  }
  EXPECT_EQ(*next_missing_chunk_index(storage_, "in", "t-in"), std::optional<std::int64_t>(3));
  // We hold all of an outbound file, so there is no next chunk to ask for; the call succeeds with
  // an empty optional.
  EXPECT_EQ(*next_missing_chunk_index(storage_, "out", "t-out"), std::nullopt);
  exec("UPDATE message_attachments SET sender_paused = 1 WHERE message_id = 'in'");
  auto state = attachment_control_state(storage_, "in", "t-in");
  ASSERT_TRUE(state.has_value() && state->has_value());
  // The row was inserted without a decision, so accepted is what it gets by default. The first
  // flag is the sender's pause.
  EXPECT_EQ(**state, (AttachmentControlState{"accepted", true, false}));
  // Both ids must belong to one row; a message paired with another's transfer id finds nothing,
  // without an error.
  EXPECT_FALSE(attachment_control_state(storage_, "in", "t-out")->has_value());
}

TEST_F(AttachmentTransferTest, PauseCancelAndAcknowledgementCounters) {
  transfer("out", "outbound");
  transfer("in", "inbound");
  // For an outbound transfer we are the sender, so our pause sets sender_paused. Lifting it queues
  // the outbox row again, while lifting a pause on an inbound transfer leaves its outbox row
  // alone.
  EXPECT_EQ(*set_attachment_paused(storage_, "out", "t-out", true, clock_), "outbound");
  EXPECT_EQ(col("out", "sender_paused"), "1");
  EXPECT_EQ(*set_attachment_paused(storage_, "out", "t-out", false, clock_), "outbound");
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'o-out'"), "pending");
  EXPECT_EQ(*set_attachment_paused(storage_, "in", "t-in", false, clock_), "inbound");
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'o-in'"), "delivered");
  exec("UPDATE message_attachments SET receiver_decision = 'awaiting' WHERE message_id = 'in'");
  EXPECT_EQ(set_attachment_paused(storage_, "in", "t-in", true, clock_).error().kind(),
            core::AppErrorKind::MessageNotFound);

  // Cancelling ends the transfer but keeps our own file available and leaves no pause set. The
  // message had been delivered, so the outbox row goes from pending back to delivered. A second
  // cancel or a pause then finds no live transfer.
  ASSERT_TRUE(cancel_outbound_transfer(storage_, "out", "t-out", clock_).has_value());
  EXPECT_EQ(col("out", "terminal_reason || '|' || sender_paused || '|' || status"),
            "sender_cancelled|0|available");
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'o-out'"), "delivered");
  EXPECT_EQ(cancel_outbound_transfer(storage_, "out", "t-out", clock_).error().kind(),
            core::AppErrorKind::MessageNotFound);
  EXPECT_EQ(set_attachment_paused(storage_, "out", "t-out", true, clock_).error().kind(),
            core::AppErrorKind::MessageNotFound);

  // This message was never delivered, so cancelling fails both message and outbox row. COALESCE
  // makes the cleared retry time visible as a dash.
  transfer("p", "outbound", "direct", "pending");
  ASSERT_TRUE(cancel_outbound_transfer(storage_, "p", "t-p", clock_).has_value());
  EXPECT_EQ(scalar("SELECT status || '|' || COALESCE(next_retry_at, '-') FROM outbox WHERE "
                   "id = 'o-p'"),
            "failed|-");
  EXPECT_EQ(scalar("SELECT status FROM messages WHERE message_id = 'p'"), "failed");

  // Takes a zero-based chunk index and stores the count, so index 4 gives 5. The later index 1
  // would mean 2 and must not lower it.
  ASSERT_TRUE(raise_outbound_chunks_acked(storage_, "out", 4, clock_).has_value());
  ASSERT_TRUE(raise_outbound_chunks_acked(storage_, "out", 1, clock_).has_value());
  EXPECT_EQ(col("out", "chunks_acked"), "5");
  // Setting can lower the count, but only within 0 and the chunk_count of 10.
  ASSERT_TRUE(set_outbound_chunks_acked(storage_, "out", -5, clock_).has_value());
  EXPECT_EQ(col("out", "chunks_acked"), "0");
  ASSERT_TRUE(set_outbound_chunks_acked(storage_, "out", 99, clock_).has_value());
  EXPECT_EQ(col("out", "chunks_acked"), "10");
  // Index plus one would overflow here, so the call has to cope with the largest value and still
  // succeed.
  ASSERT_TRUE(
      raise_outbound_chunks_acked(storage_, "out", std::numeric_limits<std::int64_t>::max(), clock_)
          .has_value());
  ASSERT_TRUE(set_peer_transfer_control(storage_, "out", false, clock_).has_value());
  EXPECT_EQ(col("out", "peer_transfer_control"), "0");
}

TEST_F(AttachmentTransferTest, OwnNotesAreQueuedUnlessThePeerIsLegacy) {
  transfer("in", "inbound");
  exec("DELETE FROM outbox");
  auto identity = crypto::Ed25519KeyPair::generate();
  const auto peer = crypto::Ed25519KeyPair::generate();
  const std::string peer_key = core::base64_encode(peer.public_key());
  // The message row still names peer-key as sender while the member row gets the generated key.
  // The queued notes carry the generated one, so the recipient comes from chat_members.
  exec("UPDATE chat_members SET public_key = '" + peer_key + "'");
  const core::Bytes message_key = crypto::random_bytes(32);
  // 0 marks a peer that does not take control notes: the send succeeds, returns 0 and queues
  // nothing. NULL is treated like 1, so the loop below expects a queued note for both.
  exec("UPDATE message_attachments SET peer_transfer_control = 0");
  auto legacy = send_attachment_control(storage_, message_key, identity, kOwn, "in", "t-in",
                                        AttachmentAction::Accept, clock_);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().debug();
  EXPECT_EQ(*legacy, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "0");
  for (const char* control : {"NULL", "1"}) {
    exec(std::string("UPDATE message_attachments SET peer_transfer_control = ") + control);
    const std::int64_t before = std::stoll(col("in", "control_seq_local"));
    auto seq = send_attachment_control(storage_, message_key, identity, kOwn, "in", "t-in",
                                       AttachmentAction::Pause, clock_);
    ASSERT_TRUE(seq.has_value()) << seq.error().debug();
    EXPECT_EQ(*seq, before + 1);
  }
  // Both loop passes queued a note, each under a message id other than that of the attachment's
  // message.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE status = 'pending' AND "
                   "recipient_public_key = '" +
                   peer_key + "' AND message_id != 'in'"),
            "2");
  EXPECT_EQ(send_attachment_control(storage_, message_key, identity, kOwn, "in", "t-x",
                                    AttachmentAction::Pause, clock_)
                .error()
                .kind(),
            core::AppErrorKind::MessageNotFound);
}

}  // namespace
}  // namespace halvo::storage
