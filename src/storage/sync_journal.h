// The sync journal: this device's log of what happened to its direct chats (messages stored,
// edits and deletions, read markers), read in pages by the user's other devices and by a
// contact restoring a chat.
//
// Each entry carries the local device's id, a sequence number per writing device, the chat's
// conversation key, a kind, the message id and a payload JSON sealed under the storage key.
// Sequence numbers come from a per-device high-water mark kept beside the journal (an app_meta
// row "sync_journal_sequence:<device id>") that never decreases: a number is never handed out
// twice, even after compaction or read-marker replacement deleted the row that held the highest
// one. Entries are never updated; compaction keeps each conversation within 2000 rows (trimmed
// in batches: at most 2000 + kSyncJournalTrimBatch between trims) and about 4 MiB of payload.
//
// All functions run on the caller's connection; inside a caller's transaction their writes are
// part of it (each write is also atomic on its own, through a savepoint). Errors: storage
// failures Internal with SQLite's text, sealing failures MessageEncryptionFailed, opening
// failures MessageDecryptionFailed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::int64_t kSyncJournalMaxRowsPerConversation = 2000;
// A conversation may pass its row bound by this many rows before it is trimmed back to the bound.
// Deleting the oldest row on every append rewrote the journal's index pages with each message of
// a long chat; one delete per batch touches those pages once.
inline constexpr std::int64_t kSyncJournalTrimBatch = 64;
inline constexpr std::int64_t kSyncJournalMaxBytesPerConversation = 4194304;
inline constexpr std::string_view kSyncJournalSequenceKeyPrefix = "sync_journal_sequence:";

enum class SyncEventKind { MessageOut, MessageIn, EditIn, DeleteIn, EditOut, DeleteOut, ReadState };

// "message_out", "message_in", "edit_in", "delete_in", "edit_out", "delete_out", "read_state".
[[nodiscard]] std::string_view sync_event_kind_text(SyncEventKind kind) noexcept;
[[nodiscard]] std::optional<SyncEventKind> parse_sync_event_kind(std::string_view text) noexcept;

// The six kinds a chat restore reads and measures.
inline constexpr SyncEventKind kSyncMessageKinds[] = {
    SyncEventKind::MessageOut, SyncEventKind::EditOut, SyncEventKind::DeleteOut,
    SyncEventKind::MessageIn,  SyncEventKind::EditIn,  SyncEventKind::DeleteIn};

// The payload of an edit_out / delete_out entry. Compact JSON, members in declaration order,
// "new_text" left out when absent.
struct CanonicalMutationEvent {
  std::int64_t v = 1;
  std::string kind;  // "edit" or "delete"
  std::string message_id;
  std::string conversation_key;
  std::string target_message_id;
  std::optional<std::string> new_text;
  std::string created_at;

  static const codec::RecordTable<CanonicalMutationEvent>& codec_table();
  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static codec::CodecResult<CanonicalMutationEvent> deserialize(
      std::string_view payload);
  friend bool operator==(const CanonicalMutationEvent&, const CanonicalMutationEvent&) = default;
};

// One entry as read back for sending. On the wire (device sync and chat restore) a CBOR map of
// the seven members in this order, all required, unknown keys skipped; its compact JSON has the
// same members in the same order, payload_json as a string.
struct SyncJournalEvent {
  std::string origin_device_id;
  std::int64_t sequence = 0;
  std::string conversation_key;
  std::string kind;
  std::string message_id;
  std::string payload_json;
  std::string created_hlc;

  static const codec::RecordTable<SyncJournalEvent>& codec_table();
  friend bool operator==(const SyncJournalEvent&, const SyncJournalEvent&) = default;
};

// The highest sequence of an origin that a reader already has. On the wire a CBOR map of both
// members, both required.
struct SyncCursor {
  std::string origin_device_id;
  std::int64_t applied_sequence = 0;

  static const codec::RecordTable<SyncCursor>& codec_table();
  friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

struct SyncJournalPage {
  std::vector<SyncJournalEvent> events;
  bool has_more = false;  // the listing stopped at a limit
};

struct SyncJournalUsage {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// 16 lowercase hex digits of the Unix milliseconds (before 1970 counts as 0), ":", the sequence
// as lowercase hex of at least 8 digits.
[[nodiscard]] std::string format_created_hlc(std::chrono::system_clock::time_point at,
                                             std::int64_t sequence);

// Appends an entry of the local device; true when a row was added, false when there is no local
// device (debug log) or an entry with the same (kind, message_id) exists. The row, the raised
// high-water mark and the compaction of the row's conversation are one unit.
[[nodiscard]] core::Result<bool> sync_journal_append(
    Storage& storage, core::ByteView storage_key, std::string_view conversation_key,
    SyncEventKind kind, std::string_view message_id, std::string_view payload_json,
    const core::Clock& clock = core::SystemClock::instance());

// Records that the conversation's inbound messages created at or before up_to_created_at are
// read. False when the stored marker already covers it, or when nothing could be appended (then
// the stored marker stays as it was). Otherwise the stored marker is replaced by a new entry
// with a fresh UUID, in one unit.
[[nodiscard]] core::Result<bool> record_read_state(
    Storage& storage, core::ByteView storage_key, std::string_view conversation_key,
    std::string_view up_to_created_at, const core::Clock& clock = core::SystemClock::instance());

// Applies the two bounds to one conversation (called by the append): past 2000 +
// kSyncJournalTrimBatch rows it keeps the newest 2000, then the byte bound over the newest first.
[[nodiscard]] core::Result<void> compact_sync_journal(Storage& storage,
                                                      std::string_view conversation_key);

// Entries in journal order after the cursors (an origin named twice: the later cursor wins),
// optionally of one conversation and of listed kinds (an empty list selects nothing). Stops with
// has_more when max_events are taken or the next event would pass max_bytes of payload (the
// first event is always taken). Fails as a whole on the first selected payload that does not
// open.
[[nodiscard]] core::Result<SyncJournalPage> list_sync_journal(
    Storage& storage, core::ByteView storage_key, std::span<const SyncCursor> cursors,
    std::int64_t max_events, std::int64_t max_bytes,
    std::optional<std::string_view> conversation_key = std::nullopt,
    std::optional<std::span<const SyncEventKind>> kinds = std::nullopt);

// The number of the conversation's entries of the listed kinds and their payload bytes
// (negative sizes as 0).
[[nodiscard]] core::Result<SyncJournalUsage> sync_journal_conversation_usage(
    Storage& storage, std::string_view conversation_key, std::span<const SyncEventKind> kinds);

}  // namespace halvo::storage
