// Storing a message the user sends with an attachment: the content blob on disk, then the
// message row, its outbox row, the attachment row and the journal entry, all in one transaction;
// and the same message in the chat with oneself (stored as read, no outbox row).
//
// Either every row is written or none: a failure of any statement, of a field encryption or of
// the journal append rolls the transaction back and removes the blob this call wrote. A transfer
// id that is already stored is refused before any file is written, so an existing attachment's
// content is never replaced. Times of one call are one instant from the clock.
//
// Errors: the blob writer's (storage/attachment_files.h); MessageEncryptionFailed for a failed
// field seal; Internal with SQLite's text for database failures (a stored message id or
// transfer id included).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/message_body.h"
#include "storage/attachment_files.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

// A message to a peer. The message id is the envelope's own; an envelope text that does not read
// as one gets a fresh id (the outbox row still carries the text unchanged). The journal entry is
// written only with a recipient key.
[[nodiscard]] core::Result<MessageView> insert_outbound_attachment_message(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view chat_id, std::string_view sender_public_key,
    const std::optional<std::string>& recipient_public_key, std::string_view text,
    std::string_view envelope_json, const std::optional<records::QuotedMessageWire>& quote,
    const records::AttachmentManifestWire& attachment, const AttachmentSource& source,
    const core::Clock& clock = core::SystemClock::instance());

// The same message in the own notes chat: status "read" with every time equal, the chat's
// updated_at moved to now, the journal entry under the own key; in one transaction.
[[nodiscard]] core::Result<MessageView> insert_self_attachment_note(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view chat_id, std::string_view own_public_key, std::string_view text,
    const records::AttachmentManifestWire& attachment, const AttachmentSource& source,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
