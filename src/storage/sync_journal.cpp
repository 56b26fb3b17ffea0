/*
 * Appends events with sealed payloads to a journal in the store and pages them out to readers that
 * hold one cursor per origin device. An append takes the local device's next sequence, inserts the
 * row, raises the stored high-water mark and compacts the conversation, all in one atomic unit.
 * record_read_state puts a unit of its own around that append, so an old read marker is swapped
 * for a new one whole or not at all. Sequences must keep rising per origin, because
 * list_sync_journal skips whatever lies at or below a cursor.
 */
#include "storage/sync_journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "records/sync_event.h"
#include "storage/detail/query.h"
#include "storage/local_device.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::sync_journal"};

// Indexed by the enum's numeric value, so the order here must match SyncEventKind, and a new kind
// needs its text at the same position. The texts are stored in the kind column, and
// record_read_state also spells "read_state" out in its SQL, so changing one would orphan the rows
// already written.
constexpr std::array<std::string_view, 7> kKindTexts = {
    "message_out", "message_in", "edit_in", "delete_in", "edit_out", "delete_out", "read_state"};

// One app_meta key per origin device, so the high-water marks of different devices do not
// overwrite each other.
std::string sequence_key(std::string_view device_id) {
  return fmt::format("{}{}", kSyncJournalSequenceKeyPrefix, device_id);
}

// The next sequence of an origin: one more than both the highest sequence present and the
// stored high-water mark. An unreadable mark counts as absent (the rows present still bound it).
core::Result<std::int64_t> next_sequence(Storage& storage, std::string_view device_id) {
  HALVO_TRY_ASSIGN(
      std::int64_t highest,
      detail::query_count(
          storage,
          "SELECT COALESCE(MAX(sequence), 0) FROM sync_journal WHERE origin_device_id = ?1",
          {device_id}));

  // The rows alone are not enough: deletes can remove the highest one, and MAX(sequence) would
  // then fall back to a number already used. With rows up to 40 and a mark of "57" the result is
  // 58.
  HALVO_TRY_ASSIGN(auto mark, storage.get_app_meta(sequence_key(device_id)));
  if (mark) {
    std::int64_t stored = 0;
    const std::string& text = *mark;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stored);
    // The whole text has to be a number: "57x" parses as 57 but stops before the end, so it is
    // ignored like a missing mark.
    if (ec == std::errc() && end == text.data() + text.size()) {
      highest = std::max(highest, stored);
    }
  }
  // Checked before the addition, since adding one to the largest int64 would be signed overflow,
  // which is undefined.
  if (highest == std::numeric_limits<std::int64_t>::max()) {
    return core::fail(core::AppError::internal("sync journal sequence exhausted"));
  }
  return highest + 1;
}

// Compares by text, so a stored kind that this build does not know matches no filter and its row
// is left out.
bool kind_listed(std::string_view kind, std::span<const SyncEventKind> kinds) {
  return std::any_of(kinds.begin(), kinds.end(),
                     [&](SyncEventKind k) { return sync_event_kind_text(k) == kind; });
}

}  // namespace

// The value must be one of the listed kinds, because the array access has no bounds check.
std::string_view sync_event_kind_text(SyncEventKind kind) noexcept {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

// The inverse of sync_event_kind_text: an exact, case-sensitive match whose position becomes the
// enum value. Unknown text gives nullopt rather than a default kind.
std::optional<SyncEventKind> parse_sync_event_kind(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) {
      return static_cast<SyncEventKind>(i);
    }
  }
  return std::nullopt;
}

const codec::RecordTable<SyncJournalEvent>& SyncJournalEvent::codec_table() {
  using R = SyncJournalEvent;
  // A function-local static: built on the first call, once even if several threads arrive
  // together, and then returned by reference to later callers.
  static const codec::RecordTable<R> table{
      "SyncJournalEvent",
      {
          codec::field<&R::origin_device_id>("origin_device_id"),
          codec::field<&R::sequence>("sequence"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::payload_json>("payload_json"),
          codec::field<&R::created_hlc>("created_hlc"),
      }};
  return table;
}

const codec::RecordTable<SyncCursor>& SyncCursor::codec_table() {
  using R = SyncCursor;
  static const codec::RecordTable<R> table{
      "SyncCursor",
      {
          codec::field<&R::origin_device_id>("origin_device_id"),
          codec::field<&R::applied_sequence>("applied_sequence"),
      }};
  return table;
}

const codec::RecordTable<CanonicalMutationEvent>& CanonicalMutationEvent::codec_table() {
  using R = CanonicalMutationEvent;
  static const codec::RecordTable<R> table{
      "CanonicalMutationEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::target_message_id>("target_message_id"),
          codec::field<&R::new_text>("new_text", codec::kOmit),
          codec::field<&R::created_at>("created_at"),
      }};
  return table;
}

std::string CanonicalMutationEvent::serialize() const {
  return codec::to_json(*this);
}

codec::CodecResult<CanonicalMutationEvent> CanonicalMutationEvent::deserialize(
    std::string_view payload) {
  return codec::from_json<CanonicalMutationEvent>(payload);
}

// Zero-padded hex makes text order follow time and then sequence, as long as the sequence fits in
// eight hex digits. For 1000 ms and sequence 26 the result is "00000000000003e8:0000001a".
std::string format_created_hlc(std::chrono::system_clock::time_point at, std::int64_t sequence) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A clock set before 1970 gives negative milliseconds. They become 0, because the cast would
  // otherwise turn them into a huge value that sorts after all real times.
  const auto unsigned_millis = millis < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(millis);
  return fmt::format("{:016x}:{:08x}", unsigned_millis, static_cast<std::uint64_t>(sequence));
}

// Returns true once the event is stored, and false without an error when there is no local device
// identity or the insert was ignored. Callers that changed something beforehand must look at the
// value as well as the error, as record_read_state does.
core::Result<bool> sync_journal_append(Storage& storage, core::ByteView storage_key,
                                       std::string_view conversation_key, SyncEventKind kind,
                                       std::string_view message_id, std::string_view payload_json,
                                       const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto device, get_local_device(storage));
  if (!device) {
    log_debug(kLog, "sync journal append skipped: no local device identity",
              {{"kind", sync_event_kind_text(kind)}});
    return false;
  }
  const std::string& device_id = device->device_id;

  // Seal before anything is written: a sealing failure leaves the store untouched.
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(storage_key, payload_json));

  HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "sync_journal_append"));
  // Read inside the unit, so that the number, the row that uses it and the new mark belong to the
  // same atomic write.
  HALVO_TRY_ASSIGN(auto sequence, next_sequence(storage, device_id));
  const auto now = clock.wall_now();
  const std::string hlc = format_created_hlc(now, sequence);
  const std::string created_at = core::format_rfc3339(now);

  // OR IGNORE turns a uniqueness conflict into zero inserted rows instead of an error.
  // payload_bytes records the size of the plaintext, not of the sealed text, so the compaction and
  // paging limits are measured in plaintext bytes.
  HALVO_TRY_ASSIGN(
      auto inserted,
      storage.execute(
          "INSERT OR IGNORE INTO sync_journal(origin_device_id, sequence, conversation_key, kind, "
          "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          {device_id, sequence, conversation_key, sync_event_kind_text(kind), message_id, sealed,
           static_cast<std::int64_t>(payload_json.size()), hlc, created_at}));
  if (inserted == 0) {
    return false;  // the unit is undone: nothing was written
  }
  // Without this write, next_sequence would have just the remaining rows to go by once the highest
  // one is deleted.
  HALVO_TRY(storage.set_app_meta(sequence_key(device_id), fmt::format("{}", sequence)));
  // Compaction is part of the same unit, so if it fails the new row and the mark are undone too.
  // It spares the newest row of the conversation.
  HALVO_TRY(compact_sync_journal(storage, conversation_key));
  HALVO_TRY(unit.commit());
  return true;
}

namespace {

using Totals = std::pair<std::int64_t, std::int64_t>;  // rows, payload bytes

// The conversation's maintained row count and payload bytes (store_additions.h): one key read
// instead of an aggregate over up to 2000 rows.
core::Result<Totals> conversation_totals(Storage& storage, std::string_view conversation_key) {
  HALVO_TRY_ASSIGN(
      auto totals,
      detail::query_optional_row(
          storage,
          "SELECT row_count, payload_bytes FROM sync_journal_totals WHERE conversation_key = ?1",
          {conversation_key}, [](const Statement& row) -> core::Result<Totals> {
            HALVO_TRY_ASSIGN(const auto count, row.column_int(0));
            HALVO_TRY_ASSIGN(const auto bytes, row.column_int(1));
            return Totals{count, bytes};
          }));
  // A conversation without journal rows has no totals row, which reads as zero rows and zero
  // bytes.
  return totals.value_or(Totals{0, 0});
}

}  // namespace

core::Result<void> compact_sync_journal(Storage& storage, std::string_view conversation_key) {
  // Most appends find the conversation within both bounds: the maintained totals answer that
  // without reading its rows. Each delete then reads only the rows it removes (oldest first, by
  // idx_sync_journal_conversation_id) and one more.
  HALVO_TRY_ASSIGN(const Totals totals, conversation_totals(storage, conversation_key));
  // Taken before the row trim below. Trimming can only lower the byte total, so a conversation
  // within the bound here needs no second look.
  const bool over_bytes = totals.second > kSyncJournalMaxBytesPerConversation;
  // The batch is slack that keeps a full conversation from deleting on each append. With a bound
  // of 2000 and a batch of 100, nothing happens up to 2100 rows, and at 2101 the oldest 101 go.
  // The condition also keeps the LIMIT positive: SQLite reads a negative LIMIT as no limit, which
  // would delete the whole conversation.
  if (totals.first > kSyncJournalMaxRowsPerConversation + kSyncJournalTrimBatch) {
    // Ids are unique, so "not among the newest 2000" is "among the oldest count - 2000".
    HALVO_TRY(
        storage.execute("DELETE FROM sync_journal WHERE id IN (SELECT id FROM sync_journal WHERE "
                        "conversation_key = ?1 ORDER BY id ASC LIMIT ?2)",
                        {conversation_key, totals.first - kSyncJournalMaxRowsPerConversation}));
  }
  if (over_bytes) {
    // A row goes when the bytes of it and every newer row exceed the bound, the newest row
    // never: with sizes of at least zero that is a run of the oldest rows, walked here from the
    // remaining total down.
    HALVO_TRY_ASSIGN(const Totals remaining, conversation_totals(storage, conversation_key));
    HALVO_TRY_ASSIGN(const std::int64_t newest,
                     detail::query_count(storage,
                                         "SELECT COALESCE(MAX(id), 0) FROM sync_journal WHERE "
                                         "conversation_key = ?1",
                                         {conversation_key}));
    std::optional<std::int64_t> last_doomed;
    {
      // The sizes are clamped at zero exactly as in the maintained total. The walk subtracts them
      // from that total, so the two must be counted the same way.
      HALVO_TRY_ASSIGN(auto oldest_first,
                       detail::prepare_bound(storage,
                                             "SELECT id, MAX(payload_bytes, 0) FROM sync_journal "
                                             "WHERE conversation_key = ?1 ORDER BY id ASC",
                                             {conversation_key}));
      // Ends the read when this block closes, before the DELETE below changes the table being
      // read.
      const detail::ResetOnExit reset(oldest_first);
      std::int64_t suffix = remaining.second;
      // At the top of each pass, suffix is the size of the next row plus all newer ones. With a
      // bound of 100 and sizes 50, 40, 30, 20 from the oldest, it starts at 140, drops the 50 to
      // reach 90 and stops, so one row goes.
      while (suffix > kSyncJournalMaxBytesPerConversation) {
        HALVO_TRY_ASSIGN(const bool has_row, oldest_first.step());
        if (!has_row) {
          break;
        }
        HALVO_TRY_ASSIGN(const std::int64_t id, oldest_first.column_int(0));
        HALVO_TRY_ASSIGN(const std::int64_t bytes, oldest_first.column_int(1));
        // Keeps the newest event even when it alone exceeds the bound, so an oversized append does
        // not delete itself.
        if (id == newest) {
          break;
        }
        last_doomed = id;
        suffix -= bytes;
      }
    }
    if (last_doomed) {
      HALVO_TRY(storage.execute(
          "DELETE FROM sync_journal WHERE conversation_key = ?1 AND id <= ?2 AND id <> ?3",
          {conversation_key, *last_doomed, newest}));
    }
  }
  return {};
}

// Keeps a read marker from piling up per conversation: the latest one is replaced, and only when
// the new time is later than what it covers. False means either that the stored marker already
// covers the time or that the append was skipped.
core::Result<bool> record_read_state(Storage& storage, core::ByteView storage_key,
                                     std::string_view conversation_key,
                                     std::string_view up_to_created_at, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "record_read_state"));
  // The stored marker: its row id and sealed payload (none when the payload cell is unreadable,
  // which counts as not covering anything).
  using Marker = std::pair<std::int64_t, std::optional<std::string>>;
  HALVO_TRY_ASSIGN(auto marker,
                   detail::query_optional_row(
                       storage,
                       "SELECT id, payload_encrypted FROM sync_journal WHERE conversation_key = ?1 "
                       "AND kind = 'read_state' ORDER BY id DESC LIMIT 1",
                       {conversation_key}, [](const Statement& row) -> core::Result<Marker> {
                         auto payload = row.column_text(1);
                         HALVO_TRY_ASSIGN(const auto id, row.column_int(0));
                         return Marker{id, payload ? std::optional<std::string>(std::move(*payload))
                                                   : std::nullopt};
                       }));
  std::optional<std::int64_t> stale_id;
  if (marker) {
    const auto& [id, payload] = *marker;
    bool covered = false;
    if (payload) {
      if (auto plain = crypto::decrypt_field(storage_key, *payload)) {
        if (auto event = records::ReadStateEvent::deserialize(*plain)) {
          // The times are compared as text, which matches time order only when both use the same
          // fixed format. An equal time counts as covered, so repeating a call writes nothing. A
          // payload that cannot be decrypted or parsed leaves covered false, and the marker is
          // replaced.
          covered = !event->up_to_created_at.empty() && event->up_to_created_at >= up_to_created_at;
        }
      }
    }
    if (covered) {
      return false;
    }
    stale_id = id;
  }
  if (stale_id) {
    // The deleted marker may hold the origin's highest sequence. If it was 12 and the next highest
    // row is 11, the stored mark still makes the new marker 13. Reusing 12 would hide it from a
    // reader whose cursor is already at 12.
    HALVO_TRY(storage.execute("DELETE FROM sync_journal WHERE id = ?1", {*stale_id}));
  }

  records::ReadStateEvent event;
  event.conversation_key = std::string(conversation_key);
  event.up_to_created_at = std::string(up_to_created_at);
  event.read_at = core::format_rfc3339(clock.wall_now());
  const std::string payload = codec::to_json(event);

  // The append opens its own unit inside this one, but its result lasts only if the outer commit
  // below is reached.
  HALVO_TRY_ASSIGN(auto appended, sync_journal_append(storage, storage_key, conversation_key,
                                                      SyncEventKind::ReadState, core::new_uuid_v4(),
                                                      payload, clock));
  if (!appended) {
    return false;  // keep the stored marker: the unit is undone
  }
  HALVO_TRY(unit.commit());
  return true;
}

// Returns the events a reader has not applied yet, oldest first, up to both limits. The filters
// run here row by row over the whole journal, and payloads are decrypted just for the rows that
// enter the page.
core::Result<SyncJournalPage> list_sync_journal(
    Storage& storage, core::ByteView storage_key, std::span<const SyncCursor> cursors,
    std::int64_t max_events, std::int64_t max_bytes,
    std::optional<std::string_view> conversation_key,
    std::optional<std::span<const SyncEventKind>> kinds) {
  std::unordered_map<std::string, std::int64_t> applied;
  for (const auto& cursor : cursors) {
    // If an origin is listed twice, the last cursor wins. An origin without a cursor is treated as
    // not applied at all, so its events are sent from the start.
    applied[cursor.origin_device_id] = cursor.applied_sequence;
  }
  HALVO_TRY_ASSIGN(
      auto statement,
      storage.prepare_cached("SELECT origin_device_id, sequence, conversation_key, kind, "
                             "message_id, payload_encrypted, "
                             "created_hlc, payload_bytes FROM sync_journal ORDER BY id ASC"));
  // The statement is cached and shared by later calls, so it must be reset on the early exits and
  // error returns too, not just at the end of the rows.
  const detail::ResetOnExit reset(statement);
  SyncJournalPage page;
  std::int64_t total_bytes = 0;
  for (;;) {
    HALVO_TRY_ASSIGN(const bool row, statement.step());
    if (!row) {
      break;
    }
    HALVO_TRY_ASSIGN(auto origin, statement.column_text(0));
    HALVO_TRY_ASSIGN(const auto sequence, statement.column_int(1));
    HALVO_TRY_ASSIGN(auto conversation, statement.column_text(2));
    HALVO_TRY_ASSIGN(auto kind, statement.column_text(3));
    if (conversation_key && conversation != *conversation_key) {
      continue;
    }
    if (kinds && !kind_listed(kind, *kinds)) {
      continue;
    }
    if (auto it = applied.find(origin); it != applied.end() && sequence <= it->second) {
      continue;
    }
    // Tested after the filters, so has_more means that another matching event exists. If exactly
    // max_events rows match, the loop ends normally and has_more keeps its default.
    if (static_cast<std::int64_t>(page.events.size()) >= max_events) {
      page.has_more = true;
      break;
    }
    HALVO_TRY_ASSIGN(const auto bytes, statement.column_int(7));
    total_bytes += std::max<std::int64_t>(bytes, 0);
    // The first event is let through whatever its size, otherwise an event larger than max_bytes
    // would block the reader for good. With a limit of 100 and sizes 60, 30, 20, the running
    // totals are 60, 90 and 110, so the page holds two events and has_more is set.
    if (!page.events.empty() && total_bytes > max_bytes) {
      page.has_more = true;
      break;
    }
    HALVO_TRY_ASSIGN(auto message_id, statement.column_text(4));
    HALVO_TRY_ASSIGN(auto sealed, statement.column_text(5));
    HALVO_TRY_ASSIGN(auto hlc, statement.column_text(6));
    // One payload that fails to decrypt fails the whole call. Skipping it would let the reader's
    // cursor move past an event it did not receive.
    HALVO_TRY_ASSIGN(auto payload, crypto::decrypt_field(storage_key, sealed));
    page.events.push_back(SyncJournalEvent{std::move(origin), sequence, std::move(conversation),
                                           std::move(kind), std::move(message_id),
                                           std::move(payload), std::move(hlc)});
  }
  return page;
}

// Counts the rows of the given kinds in one conversation. The maintained totals cannot answer
// this, as they are not split by kind, so the conversation's rows are read. An empty list of kinds
// gives zero for both figures.
core::Result<SyncJournalUsage> sync_journal_conversation_usage(
    Storage& storage, std::string_view conversation_key, std::span<const SyncEventKind> kinds) {
  using Sized = std::pair<std::string, std::int64_t>;  // kind, payload bytes
  HALVO_TRY_ASSIGN(
      const auto rows,
      detail::query_rows(storage,
                         "SELECT kind, payload_bytes FROM sync_journal "
                         "WHERE conversation_key = ?1",
                         {conversation_key}, [](const Statement& row) -> core::Result<Sized> {
                           HALVO_TRY_ASSIGN(auto kind, row.column_text(0));
                           HALVO_TRY_ASSIGN(const auto bytes, row.column_int(1));
                           return Sized{std::move(kind), bytes};
                         }));
  SyncJournalUsage usage;
  for (const auto& [kind, bytes] : rows) {
    if (kind_listed(kind, kinds)) {
      usage.count += 1;
      // A negative stored size counts as zero, the same rule as in compaction and paging.
      usage.bytes += std::max<std::int64_t>(bytes, 0);
    }
  }
  return usage;
}

}  // namespace halvo::storage
