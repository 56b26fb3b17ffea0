// One event of a chat history that the contact's device sent, with the contact's consent,
// applied to the local store.
//
// The events are the contact's journal: "message_out", "edit_out" and "delete_out" are the
// contact's own messages and changes; "peer_message_in", "peer_edit_in" and "peer_delete_in" are
// this account's messages as the contact received them, each carrying the envelope this account
// sealed (and the message key the contact derived), so it is opened again here rather than
// believed. Every other kind is left alone.
//
// A malformed event, or one that names another conversation, another sender or another
// recipient than this chat's two parties, is InvalidSignature; store and envelope errors are
// returned unchanged. The caller's events before an error stay applied.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "storage/db.h"
#include "storage/sync_journal.h"

namespace halvo::storage {

enum class RestoredEventOutcome { Applied, Duplicate, Skipped };

// Skipped: a kind a restore does not apply, a message that found no chat (the contact is
// blocked or gone), or a note of this account that is no ordinary message (an attachment
// control note). A restored message of the contact keeps its attachment only when it is an
// image: other files are not fetched from a restored history.
[[nodiscard]] core::Result<RestoredEventOutcome> apply_restored_chat_event(
    Storage& storage, core::ByteView storage_key, const crypto::Ed25519KeyPair& identity,
    std::string_view own_public_key, std::string_view contact_public_key,
    const SyncJournalEvent& event, const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
