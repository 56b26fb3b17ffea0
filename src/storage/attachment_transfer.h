// The transfer state of an attachment row: the peer's control notes (accept, decline, pause,
// resume, cancel) applied under an ownership rule, a role gate and a sequence rule; the own
// notes queued through the outbox; the chunk gate's questions; pause, cancel and the sender's
// acknowledgement counter.
//
// Read-check-write operations run in one transaction each, so a note is never applied in part
// and never queued without its counter. A peer's cancel of an inbound transfer also deletes the
// chunk files it orphans. Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/message_body.h"
#include "storage/db.h"

namespace halvo::storage {

struct AttachmentControlState {
  std::string receiver_decision;
  bool sender_paused = false;
  bool receiver_paused = false;
  friend bool operator==(const AttachmentControlState&, const AttachmentControlState&) = default;
};

// True when the note changed the row; false for no such transfer or a note not newer than the
// last applied one. MessagePermissionDenied when the author is not the transfer's other party
// or the action is not one that party may take.
[[nodiscard]] core::Result<bool> apply_peer_attachment_control(
    Storage& storage, const std::filesystem::path& profile_dir, std::string_view author_public_key,
    const records::AttachmentControl& note,
    const core::Clock& clock = core::SystemClock::instance());

// Queues an own note for the chat's peer and returns control_seq_local after the call (unchanged
// for a peer known not to handle notes). MessageNotFound without the row; ContactNotFound when
// the chat has no peer key.
[[nodiscard]] core::Result<std::int64_t> send_attachment_control(
    Storage& storage, core::ByteView storage_key, const crypto::Ed25519KeyPair& identity,
    std::string_view own_public_key, std::string_view message_id, std::string_view transfer_id,
    records::AttachmentAction action, const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<std::optional<AttachmentControlState>> attachment_control_state(
    Storage& storage, std::string_view message_id, std::string_view transfer_id);

// The first index not stored for the inbound transfer (the count when 0.. are complete); none
// without an inbound row.
[[nodiscard]] core::Result<std::optional<std::int64_t>> next_missing_chunk_index(
    Storage& storage, std::string_view message_id, std::string_view transfer_id);

// Sets this side's pause flag of an accepted, live transfer and returns its direction;
// MessageNotFound otherwise. Resuming an outbound transfer reopens its delivered outbox rows.
[[nodiscard]] core::Result<std::string> set_attachment_paused(
    Storage& storage, std::string_view message_id, std::string_view transfer_id, bool paused,
    const core::Clock& clock = core::SystemClock::instance());

// Ends an outbound transfer as "sender_cancelled"; MessageNotFound when none is live.
[[nodiscard]] core::Result<void> cancel_outbound_transfer(
    Storage& storage, std::string_view message_id, std::string_view transfer_id,
    const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<void> set_peer_transfer_control(
    Storage& storage, std::string_view message_id, bool supported,
    const core::Clock& clock = core::SystemClock::instance());
// chunks_acked = max(chunks_acked, index + 1), saturating.
[[nodiscard]] core::Result<void> raise_outbound_chunks_acked(
    Storage& storage, std::string_view message_id, std::int64_t chunk_index,
    const core::Clock& clock = core::SystemClock::instance());
// chunks_acked = count clamped to 0..chunk_count.
[[nodiscard]] core::Result<void> set_outbound_chunks_acked(
    Storage& storage, std::string_view message_id, std::int64_t count,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
