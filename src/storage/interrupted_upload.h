// The message of an upload that the page began and never finished (it was closed, reloaded or
// cut off mid-file): kept in its chat as a failed outbound message with its caption and an
// attachment row that names the file (name, type, size) but holds no content, so that the user
// sees what did not go and can send the file again or delete the message.
//
// Nothing of it leaves the device: no outbox row, no journal entry for the other devices, no
// blob. The attachment row's status is "failed" with the terminal reason "upload_interrupted".
//
// Errors: MessageEncryptionFailed for a failed field seal; Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/message_body.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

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
