/*
 * Keeps the control state of attachment transfers (accepted, declined, paused, cancelled,
 * acknowledged chunks) in the message_attachments table and moves the outbox and message rows
 * along with it. Controls come from two sides: a peer's note is checked and applied by one
 * function, while this side's own changes are stored by others and sent as a sealed envelope
 * through the outbox. Two counters on the attachment row order the controls, one per direction.
 * Where several tables must agree, the changes share one transaction, and chunk files are removed
 * only after its commit.
 */
#include "storage/attachment_transfer.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "records/envelope_json.h"
#include "storage/attachment_layout.h"
#include "storage/contact_lookup.h"
#include "storage/detail/query.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {
namespace {

using records::AttachmentAction;
const core::Logger kLog{"halvo::storage::attachment_transfer"};

// An attachment row joined with the sender and chat of its message. control_seq_remote is the
// number of the last peer control applied and control_seq_local that of the last one queued by
// this side; the two count independently. peer_transfer_control stays empty while the column is
// null, which is not the same as 0.
struct TransferRow {
  std::string id;
  std::string direction;
  std::string sender_public_key;
  std::string chat_id;
  std::int64_t control_seq_remote = 0;
  std::int64_t control_seq_local = 0;
  std::optional<std::int64_t> peer_transfer_control;
};

core::Result<std::optional<TransferRow>> read_transfer(Storage& storage,
                                                       std::string_view message_id,
                                                       std::string_view transfer_id) {
  // Both ids must match the same row. The inner join means an attachment without its message row
  // reads as not found, so callers can rely on the sender and chat being there.
  return detail::query_optional_row(
      storage,
      "SELECT a.id, a.direction, m.sender_public_key, m.chat_id, a.control_seq_remote, "
      "a.control_seq_local, a.peer_transfer_control FROM message_attachments a JOIN messages m "
      "ON m.message_id = a.message_id WHERE a.message_id = ?1 AND a.transfer_id = ?2 LIMIT 1",
      {message_id, transfer_id}, [](const Statement& statement) -> core::Result<TransferRow> {
        TransferRow row;
        // The column numbers follow the order of the SELECT list above; a column added in the
        // middle shifts those after it.
        HALVO_TRY_ASSIGN(row.id, statement.column_text(0));
        HALVO_TRY_ASSIGN(row.direction, statement.column_text(1));
        HALVO_TRY_ASSIGN(row.sender_public_key, statement.column_text(2));
        HALVO_TRY_ASSIGN(row.chat_id, statement.column_text(3));
        HALVO_TRY_ASSIGN(row.control_seq_remote, statement.column_int(4));
        HALVO_TRY_ASSIGN(row.control_seq_local, statement.column_int(5));
        HALVO_TRY_ASSIGN(row.peer_transfer_control, statement.column_optional_int(6));
        return row;
      });
}

// A row waiting on the retry ladder after a paused stream is due now too: the chunks may flow
// again at once instead of after the ladder's delay.
core::Result<void> reopen_delivered_rows(Storage& storage, std::string_view message_id,
                                         const std::string& now) {
  // Failed outbox rows are left out, so a send that has ended is not revived here. Setting
  // next_retry_at to the present moment is what makes the rows due.
  HALVO_TRY(
      storage.execute("UPDATE outbox SET status = 'pending', next_retry_at = ?2, updated_at = ?2 "
                      "WHERE message_id = ?1 AND status IN ('delivered', 'pending')",
                      {message_id, now}));
  return {};
}

}  // namespace

// Gives true when the note was applied, and false when the transfer is unknown or the note's
// number is not newer than the last one applied. A wrong author or an action that does not fit the
// direction is an error. The author is checked before the number, so a stranger's note fails with
// permission denied even when it is stale.
core::Result<bool> apply_peer_attachment_control(Storage& storage,
                                                 const std::filesystem::path& profile_dir,
                                                 std::string_view author_public_key,
                                                 const records::AttachmentControl& note,
                                                 const core::Clock& clock) {
  // These two outlive the transaction's block: the database decides first, and the files go only
  // once the commit has succeeded. If a step in the block fails, the function returns before
  // touching the disk, so no chunk row loses its file.
  std::vector<std::string> orphaned;
  bool cancelled = false;
  {
    HALVO_TRY_ASSIGN(auto tx, AtomicWrite::begin(storage, "peer_attachment_control"));
    HALVO_TRY_ASSIGN(auto found, read_transfer(storage, note.target, note.transfer_id));
    if (!found) {
      return false;
    }
    const TransferRow& row = *found;
    // For an outbound transfer the message's sender is this side, so the note must come from
    // somebody else, namely the peer of the direct chat. A chat that yields no peer is refused
    // too. For an inbound transfer the note must come from the message's sender.
    if (row.direction == "outbound") {
      if (author_public_key == row.sender_public_key) {
        return core::fail(core::AppErrorKind::MessagePermissionDenied);
      }
      HALVO_TRY_ASSIGN(auto peer, direct_chat_peer_public_key(storage, row.chat_id));
      if (!peer || *peer != author_public_key) {
        return core::fail(core::AppErrorKind::MessagePermissionDenied);
      }
    } else if (author_public_key != row.sender_public_key) {
      return core::fail(core::AppErrorKind::MessagePermissionDenied);
    }
    const AttachmentAction action = note.action;
    // The sending side may pause, resume or cancel; the receiving side may accept, decline, pause
    // or resume. The branches further down depend on this check: their last else takes what is
    // left to be Pause or Resume, so a new action allowed here needs a branch of its own there.
    const bool allowed =
        (row.direction == "inbound" &&
         (action == AttachmentAction::Pause || action == AttachmentAction::Resume ||
          action == AttachmentAction::Cancel)) ||
        (row.direction == "outbound" &&
         (action == AttachmentAction::Accept || action == AttachmentAction::Decline ||
          action == AttachmentAction::Pause || action == AttachmentAction::Resume));
    if (!allowed) {
      return core::fail(core::AppErrorKind::MessagePermissionDenied);
    }
    // Repeated and late notes stop here. With 4 stored, notes 3 and 4 give false and 5 is applied;
    // 7 would be applied as well, and then 5 and 6 are refused. Gaps are therefore accepted, but
    // going back is not.
    if (note.seq <= row.control_seq_remote) {
      return false;
    }
    const std::string now = core::format_rfc3339(clock.wall_now());
    // Each change of the attachment row goes through this helper, so the note's number is stored
    // in the same statement as its effect. The assignments are pasted into the SQL and must be
    // fixed text from this function; values from the note are bound instead. Parameters ?1 to ?4
    // are already taken.
    auto set = [&](std::string_view assignments) {
      return storage.execute(
          std::string("UPDATE message_attachments SET ") + std::string(assignments) +
              ", control_seq_remote = ?3, updated_at = ?4 WHERE message_id = ?1 AND "
              "transfer_id = ?2",
          {note.target, note.transfer_id, note.seq, now});
    };
    // The direction is this side's view, so the flag belongs to the other end: a peer's pause sets
    // sender_paused on an inbound transfer and receiver_paused on an outbound one.
    if (row.direction == "inbound") {
      if (action == AttachmentAction::Cancel) {
        // The paths must be collected before the DELETE below, since the rows are the record of
        // where the chunk files lie. Chunks are keyed by the attachment's row id, not by the
        // transfer id.
        HALVO_TRY_ASSIGN(auto statement,
                         storage.prepare_cached(
                             "SELECT rel_path FROM attachment_chunks WHERE attachment_id = ?1"));
        HALVO_TRY(statement.bind_all({row.id}));
        HALVO_TRY_ASSIGN(auto paths, detail::collect_rows(statement, [](const Statement& r) {
                           return r.column_text(0);
                         }));
        orphaned = std::move(paths);
        HALVO_TRY(
            storage.execute("DELETE FROM attachment_chunks WHERE attachment_id = ?1", {row.id}));
        HALVO_TRY(set("status = 'failed', terminal_reason = 'sender_cancelled'"));
        cancelled = true;
      } else {
        HALVO_TRY(
            set(action == AttachmentAction::Pause ? "sender_paused = 1" : "sender_paused = 0"));
      }
    } else if (action == AttachmentAction::Accept) {
      HALVO_TRY(set("receiver_decision = 'accepted'"));
      // Acceptance makes the waiting outbox rows of the message due, so the stream need not wait
      // for its next retry time.
      HALVO_TRY(reopen_delivered_rows(storage, note.target, now));
    } else if (action == AttachmentAction::Decline) {
      HALVO_TRY(set("receiver_decision = 'declined', terminal_reason = 'manual_decline'"));
      // A declined transfer has nothing more to send, so its outbox rows are closed as delivered,
      // including pending and failed ones.
      HALVO_TRY(storage.execute(
          "UPDATE outbox SET status = 'delivered', updated_at = ?2 WHERE message_id = ?1 AND "
          "status != 'delivered'",
          {note.target, now}));
      // The message counts as delivered, because the receiver answered it. A message already read
      // keeps that status, and COALESCE keeps times set earlier: an existing delivered_at stays, a
      // null one becomes the present moment.
      HALVO_TRY(storage.execute(
          "UPDATE messages SET status = CASE WHEN status = 'read' THEN status ELSE 'delivered' "
          "END, sent_at = COALESCE(sent_at, ?2), delivered_at = COALESCE(delivered_at, ?2) "
          "WHERE message_id = ?1",
          {note.target, now}));
    } else {
      HALVO_TRY(
          set(action == AttachmentAction::Pause ? "receiver_paused = 1" : "receiver_paused = 0"));
      // Only a resume makes outbox rows due again; a pause leaves them as they are and changes
      // just the flag.
      if (action == AttachmentAction::Resume) {
        HALVO_TRY(reopen_delivered_rows(storage, note.target, now));
      }
    }
    HALVO_TRY(tx.commit());
  }
  // The chunk rows are gone; their files would otherwise stay on disk for good.
  remove_attachment_files(profile_dir, orphaned);
  // The id becomes a folder name in a path that is removed recursively, so it must pass the id
  // check first. An absolute path on the right of the / operator would replace the profile folder
  // altogether.
  if (cancelled && is_valid_attachment_id(note.transfer_id)) {
    // So would a chunk file without a row (an end of the program between a chunk's file and
    // its row): the transfer's chunk folder goes with the transfer.
    std::error_code ignored;
    // The cancel is already committed, so a failed removal does not turn the result into an error.
    // A folder that does not exist is no error for remove_all either.
    std::filesystem::remove_all(
        profile_dir / kAttachmentsFolder / std::filesystem::path(note.transfer_id) / "chunks",
        ignored);
  }
  return true;
}

// Queues a control for the peer and gives its number. It does not change the pause or decision
// columns of this side; set_attachment_paused and cancel_outbound_transfer store those separately.
core::Result<std::int64_t> send_attachment_control(
    Storage& storage, core::ByteView storage_key, const crypto::Ed25519KeyPair& identity,
    std::string_view own_public_key, std::string_view message_id, std::string_view transfer_id,
    records::AttachmentAction action, const core::Clock& clock) {
  // The transaction begins before the counter is read, so reading control_seq_local, queueing the
  // envelope and storing the new number form one step. Otherwise two controls sent at the same
  // time could carry the same number, and the receiver would drop the second as stale.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(auto found, read_transfer(storage, message_id, transfer_id));
  if (!found) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  const TransferRow& row = *found;
  // Only a stored 0 stops the control. An empty optional does not equal 0, so a peer whose support
  // is not known yet still gets it. Nothing is queued here and the old number comes back, which is
  // how a caller can tell that it did not grow.
  if (row.peer_transfer_control == 0) {
    log_debug(kLog, "attachment control not sent: legacy peer without transfer-control support",
              {{"message_id", message_id},
               {"transfer_id", transfer_id},
               {"action", records::attachment_action_text(action)}});
    HALVO_TRY(tx.commit());
    return row.control_seq_local;
  }
  HALVO_TRY_ASSIGN(auto peer, direct_chat_peer_public_key(storage, row.chat_id));
  if (!peer) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  // With 2 stored, this control is number 3. The first control after the default 0 is 1, which
  // passes the receiving side's check against its own 0.
  const std::int64_t seq = row.control_seq_local + 1;
  records::AttachmentControl note{action, std::string(message_id), std::string(transfer_id), seq};
  HALVO_TRY_ASSIGN(auto envelope,
                   records::seal_attachment_control_message(storage_key, identity, row.chat_id,
                                                            own_public_key, *peer, note));
  const std::string json = records::message_envelope_to_json(envelope);
  const std::string now = core::format_rfc3339(clock.wall_now());
  // The row is filed under the envelope's message_id, while the attachment's message id travels
  // inside the note. next_retry_at equals the creation time, so the control is due at once.
  HALVO_TRY(storage.execute(
      "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, next_retry_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', "
      "0, ?6, ?6, ?6)",
      {core::new_uuid_v4(), envelope.message_id, row.chat_id, *peer, json, now}));
  // Stored together with the outbox row: after a failure neither remains, and the number is free
  // for the next attempt.
  HALVO_TRY(
      storage.execute("UPDATE message_attachments SET control_seq_local = ?3, updated_at = ?4 "
                      "WHERE message_id = ?1 AND transfer_id = ?2",
                      {message_id, transfer_id, seq, now}));
  HALVO_TRY(tx.commit());
  return seq;
}

// Reads the decision and both pause flags for either direction; a nonzero flag counts as paused.
// The result is empty when no row matches both ids.
core::Result<std::optional<AttachmentControlState>> attachment_control_state(
    Storage& storage, std::string_view message_id, std::string_view transfer_id) {
  return detail::query_optional_row(
      storage,
      "SELECT receiver_decision, sender_paused, receiver_paused FROM message_attachments "
      "WHERE message_id = ?1 AND transfer_id = ?2 LIMIT 1",
      {message_id, transfer_id},
      [](const Statement& statement) -> core::Result<AttachmentControlState> {
        HALVO_TRY_ASSIGN(auto decision, statement.column_text(0));
        HALVO_TRY_ASSIGN(const auto sender, statement.column_int(1));
        HALVO_TRY_ASSIGN(const auto receiver, statement.column_int(2));
        return AttachmentControlState{std::move(decision), sender != 0, receiver != 0};
      });
}

// Gives the lowest chunk index not yet stored for an inbound transfer, or nothing when there is no
// such transfer. Once the chunks are complete the result equals chunk_count, so callers must not
// take it for a valid index without comparing.
core::Result<std::optional<std::int64_t>> next_missing_chunk_index(Storage& storage,
                                                                   std::string_view message_id,
                                                                   std::string_view transfer_id) {
  struct Layout {
    std::string id;
    std::int64_t bytes_transferred = 0;
    std::int64_t chunk_size = 0;
    std::int64_t chunk_count = 0;
    std::int64_t total_bytes = 0;
  };
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_optional_row(
          storage,
          "SELECT id, bytes_transferred, chunk_size, chunk_count, total_bytes FROM "
          "message_attachments WHERE message_id = ?1 AND transfer_id = ?2 AND "
          "direction = 'inbound' LIMIT 1",
          {message_id, transfer_id}, [](const Statement& statement) -> core::Result<Layout> {
            Layout out;
            HALVO_TRY_ASSIGN(out.id, statement.column_text(0));
            HALVO_TRY_ASSIGN(out.bytes_transferred, statement.column_int(1));
            HALVO_TRY_ASSIGN(out.chunk_size, statement.column_int(2));
            HALVO_TRY_ASSIGN(out.chunk_count, statement.column_int(3));
            HALVO_TRY_ASSIGN(out.total_bytes, statement.column_int(4));
            return out;
          }));
  if (!row) {
    return std::nullopt;
  }
  // Asked for every received chunk, so it must stay cheap as the chunks pile up. A chunk's row is
  // added only with the plaintext length its index must have, and the byte count grows by that
  // length with each new row, so the count equals the lengths of chunks 0..largest together only
  // when none of them is missing: the usual case answers from the largest index, one step in the
  // chunk index (counting the rows walked the transfer's part of the index for every chunk).
  HALVO_TRY_ASSIGN(auto largest, detail::query_optional_row(
                                     storage,
                                     "SELECT COALESCE(MAX(chunk_index), -1) FROM attachment_chunks "
                                     "WHERE attachment_id = ?1",
                                     {row->id}, detail::int_at_0));
  if (largest && *largest >= 0 && row->chunk_size > 0 && *largest < row->chunk_count) {
    // With chunk size 100, total 250 and 3 chunks: when the largest index is 1, full is 2 and last
    // is 0, so 200 bytes mean the answer is 2. When it is 2, full stays 2 and last is 50, so 250
    // bytes mean 3. If chunk 1 is missing, the count is 150 instead of 250 and the slower steps
    // below decide.
    const std::int64_t full = std::min(*largest + 1, row->chunk_count - 1);
    const std::int64_t last =
        *largest + 1 == row->chunk_count ? row->total_bytes - full * row->chunk_size : 0;
    if (full <= row->total_bytes / row->chunk_size &&
        row->bytes_transferred == full * row->chunk_size + last) {
      return std::optional<std::int64_t>(*largest + 1);
    }
  }
  // COALESCE turns the MAX of no rows into -1, so a transfer without chunks starts at index 0.
  if (largest && *largest < 0) {
    return std::optional<std::int64_t>(0);
  }
  // Otherwise the rows themselves: their count against the largest index, and only a gap needs
  // the probe for the first index whose successor is missing.
  HALVO_TRY_ASSIGN(auto count, detail::query_count(storage,
                                                   "SELECT COUNT(*) FROM attachment_chunks WHERE "
                                                   "attachment_id = ?1",
                                                   {row->id}));
  // Indexes start at 0, so three rows with largest index 2 leave no gap and the answer is 3. This
  // holds only while an index has at most one row.
  if (largest && count == *largest + 1) {
    return std::optional<std::int64_t>(count);
  }
  const std::string& id = row->id;
  // For rows 0, 1 and 3, the indexes without a successor are 1 and 3, and the smaller plus one
  // gives 2. The case for index 0 is needed because rows 1 and 2 alone would otherwise give 3.
  return detail::query_optional_row(
      storage,
      "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM attachment_chunks WHERE attachment_id = ?1 AND "
      "chunk_index = 0) THEN 0 "
      "ELSE (SELECT MIN(c.chunk_index) + 1 FROM attachment_chunks c WHERE c.attachment_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM attachment_chunks d WHERE d.attachment_id = ?1 AND "
      "d.chunk_index = c.chunk_index + 1)) END",
      {id}, detail::int_at_0);
}

// Stores this side's own pause and gives the transfer's direction. Only an accepted transfer
// without a terminal reason can be paused or resumed; others fail as not found.
core::Result<std::string> set_attachment_paused(Storage& storage, std::string_view message_id,
                                                std::string_view transfer_id, bool paused,
                                                const core::Clock& clock) {
  HALVO_TRY_ASSIGN(
      auto direction,
      detail::query_optional_row(
          storage,
          "SELECT direction FROM message_attachments WHERE message_id = ?1 AND transfer_id = ?2 "
          "AND receiver_decision = 'accepted' AND terminal_reason IS NULL LIMIT 1",
          {message_id, transfer_id}, detail::text_at_0));
  if (!direction) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  // This side is the sender of an outbound transfer and the receiver of an inbound one, so the
  // flag chosen is the opposite of the one a peer's note sets.
  const bool outbound = *direction == "outbound";
  HALVO_TRY(storage.execute(
      outbound ? "UPDATE message_attachments SET sender_paused = ?3, updated_at = ?4 "
                 "WHERE message_id = ?1 AND transfer_id = ?2"
               : "UPDATE message_attachments SET receiver_paused = ?3, updated_at = ?4 "
                 "WHERE message_id = ?1 AND transfer_id = ?2",
      {message_id, transfer_id, paused ? 1 : 0, now}));
  // Only the sender holds outbox rows that carry the stream. When the receiver resumes, the rows
  // are reopened on the sender's side, as the Resume note is applied there.
  if (!paused && outbound) {
    HALVO_TRY(reopen_delivered_rows(storage, message_id, now));
  }
  return std::move(*direction);
}

// Ends an outbound transfer in the local tables only; it queues no control for the peer.
core::Result<void> cancel_outbound_transfer(Storage& storage, std::string_view message_id,
                                            std::string_view transfer_id,
                                            const core::Clock& clock) {
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  // The terminal_reason condition lets a transfer end once: a second cancel, or one after a
  // decline, changes no row and fails as not found, and the first reason stays.
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "UPDATE message_attachments SET terminal_reason = 'sender_cancelled', sender_paused = 0, "
          "updated_at = ?3 WHERE message_id = ?1 AND transfer_id = ?2 AND direction = 'outbound' "
          "AND "
          "terminal_reason IS NULL",
          {message_id, transfer_id, now}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(
      auto count,
      detail::query_count(
          storage,
          "SELECT COUNT(*) FROM messages WHERE message_id = ?1 AND status IN ('delivered', 'read')",
          {message_id}));
  // If the message had already reached the peer, cancelling the file must not make it look
  // undelivered, so its outbox rows close as delivered. Otherwise they fail, with next_retry_at
  // cleared so that no retry time is left, and the message fails with them.
  if (count > 0) {
    HALVO_TRY(storage.execute(
        "UPDATE outbox SET status = 'delivered', updated_at = ?2 WHERE message_id = ?1 AND "
        "status != 'delivered'",
        {message_id, now}));
  } else {
    HALVO_TRY(storage.execute(
        "UPDATE outbox SET status = 'failed', next_retry_at = NULL, updated_at = ?2 "
        "WHERE message_id = ?1",
        {message_id, now}));
    HALVO_TRY(storage.execute(
        "UPDATE messages SET status = 'failed' WHERE message_id = ?1 AND status NOT IN "
        "('delivered', 'read')",
        {message_id}));
  }
  return tx.commit();
}

// Records for the message's attachments whether the peer understands transfer controls. A stored 0
// makes send_attachment_control skip sending.
core::Result<void> set_peer_transfer_control(Storage& storage, std::string_view message_id,
                                             bool supported, const core::Clock& clock) {
  HALVO_TRY(
      storage.execute("UPDATE message_attachments SET peer_transfer_control = ?2, updated_at = ?3 "
                      "WHERE message_id = ?1",
                      {message_id, supported ? 1 : 0, core::format_rfc3339(clock.wall_now())}));
  return {};
}

core::Result<void> raise_outbound_chunks_acked(Storage& storage, std::string_view message_id,
                                               std::int64_t chunk_index, const core::Clock& clock) {
  // An index becomes a count: acknowledging chunk 4 means 5 chunks. The largest possible index is
  // kept as it is, because adding one would overflow a signed integer.
  const std::int64_t value =
      chunk_index == std::numeric_limits<std::int64_t>::max() ? chunk_index : chunk_index + 1;
  // MAX keeps the count from falling when acknowledgements arrive out of order: with 7 stored,
  // index 4 gives 5 and 7 stays.
  HALVO_TRY(storage.execute(
      "UPDATE message_attachments SET chunks_acked = MAX(chunks_acked, ?2), updated_at = ?3 "
      "WHERE message_id = ?1 AND direction = 'outbound'",
      {message_id, value, core::format_rfc3339(clock.wall_now())}));
  return {};
}

core::Result<void> set_outbound_chunks_acked(Storage& storage, std::string_view message_id,
                                             std::int64_t count, const core::Clock& clock) {
  // Unlike raise_outbound_chunks_acked, this may lower the count. The value is held between 0 and
  // chunk_count: with 10 chunks, 12 becomes 10, -1 becomes 0, and 4 replaces a stored 7.
  HALVO_TRY(
      storage.execute("UPDATE message_attachments SET chunks_acked = MAX(0, MIN(?2, chunk_count)), "
                      "updated_at = ?3 WHERE message_id = ?1 AND direction = 'outbound'",
                      {message_id, count, core::format_rfc3339(clock.wall_now())}));
  return {};
}

}  // namespace halvo::storage
