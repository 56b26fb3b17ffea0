// Journal events of the user's other own devices (pulled pages and pushed batches of device
// sync) applied to the local chats.
//
// A batch is applied in order of created_hlc, then origin device id, then sequence (stable), and
// as one unit: either every event of it is settled or, on the first error, none is (the caller
// then asks for the same page again). Each event is applied once by its (origin device id,
// sequence): the ledger table sync_applied_events remembers every event that was applied, so an
// event delivered again, in any order and after any interruption, is a duplicate and changes
// nothing (an old edit repeated after a newer one does not bring the old text back). An event
// that changed nothing is not remembered: one that found no place (its contact is unknown or
// blocked, the message an edit or deletion names is not here yet, its kind is not known here) is
// deferred, a message already stored or a read mark that covers nothing new is a duplicate, and
// a later delivery may still apply it (a read mark that came before its messages). When a
// message row is deleted (a cleared history), the entries about it and its conversation go too,
// so a later sync or restore brings it back with its edits, deletion and read marks.
//
// Kinds: "message_out" (a message this account sent from the other device), "message_in" (a
// message a contact sent it, as the envelope it received, applied as a live message would be),
// "edit_out"/"delete_out" (the user's own change), "edit_in"/"delete_in" (a contact's change, as
// its envelope) and "read_state" (the user read a chat up to a time). A payload that does not
// read, or that names another message, conversation or sender than its event, is
// InvalidSignature; store and envelope errors are returned unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/envelope.h"
#include "storage/db.h"
#include "storage/sync_journal.h"

namespace halvo::storage {

enum class SyncApplyOutcome { Applied, Duplicate, Deferred };

struct SyncMergeCounts {
  std::uint32_t applied = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t deferred = 0;
  friend bool operator==(const SyncMergeCounts&, const SyncMergeCounts&) = default;
};

[[nodiscard]] SyncMergeCounts count_outcomes(std::span<const SyncApplyOutcome> outcomes);

// The events in the order they are applied.
[[nodiscard]] std::vector<SyncJournalEvent> sync_merge_order(
    std::span<const SyncJournalEvent> events);

// One outcome per event in the applied order (sync_merge_order), or the first error (nothing of
// the batch stays then).
[[nodiscard]] core::Result<std::vector<SyncApplyOutcome>> merge_sync_events(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    std::span<const SyncJournalEvent> events,
    const core::Clock& clock = core::SystemClock::instance());

// A message a contact sent to another own device, applied as if it had just arrived from the
// contact's stored peer. False when the sender is no contact or is blocked; true otherwise,
// also for a message that was stored already. The inbound apply's errors are returned.
[[nodiscard]] core::Result<bool> apply_synced_inbound_message(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    const records::MessageEnvelope& envelope, std::string_view journal_payload,
    const core::Clock& clock = core::SystemClock::instance());

// Whether the event of this origin and sequence was settled here already.
[[nodiscard]] core::Result<bool> sync_event_settled(Storage& storage,
                                                    std::string_view origin_device_id,
                                                    std::int64_t sequence);

}  // namespace halvo::storage
