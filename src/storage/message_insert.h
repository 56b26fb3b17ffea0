// Storing a message the user sends with an attachment: the content blob on disk, then the
// message row, its outbox row, the attachment row and the journal entry, all in one transaction;
// the same message in the chat with oneself (stored as read, no outbox row); and the message of
// an upload that never finished.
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

#include <cstdint>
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

// The message of an upload that the page began and never finished (it was closed, reloaded or
// cut off mid-file): kept in its chat as a failed outbound message with its caption and an
// attachment row that names the file (name, type, size) but holds no content, so that the user
// sees what did not go and can send the file again or delete the message. Nothing of it leaves
// the device: no outbox row, no journal entry for the other devices, no blob. The attachment
// row's status is "failed" with the terminal reason kUploadInterrupted.
inline constexpr std::string_view kUploadInterrupted = "upload_interrupted";

struct InterruptedUpload {
  std::string chat_id;
  std::string file_name;
  std::string mime_type;  // trimmed; empty is stored as "application/octet-stream"
  std::int64_t size_bytes = 0;
  std::string caption;
  std::optional<records::QuotedMessageWire> quote;
};

[[nodiscard]] core::Result<MessageView> insert_interrupted_upload_message(
    Storage& storage, core::ByteView storage_key, std::string_view sender_public_key,
    const std::optional<std::string>& recipient_public_key, const InterruptedUpload& upload,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
