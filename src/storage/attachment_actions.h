// What the user does with an attachment row from the commands: the receiver's accept, decline
// and request of an inbound transfer, the lookups behind forwarding and sending again, and the
// removal of the local file while the message stays.
//
// Each store step carries its required state in its UPDATE, so a repeated accept or decline
// changes nothing and reports MessageNotFound. Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

// size_bytes of the transfer; 0 when the row is missing or the read fails.
[[nodiscard]] std::int64_t attachment_size_or_zero(Storage& storage, std::string_view message_id,
                                                   std::string_view transfer_id);

// An inbound "awaiting" transfer becomes "accepted"; MessageNotFound when none changed.
[[nodiscard]] core::Result<void> accept_inbound_attachment(
    Storage& storage, std::string_view message_id, std::string_view transfer_id,
    const core::Clock& clock = core::SystemClock::instance());
// An inbound "awaiting" transfer becomes "declined", "manual_decline", "failed".
[[nodiscard]] core::Result<void> decline_inbound_attachment(
    Storage& storage, std::string_view message_id, std::string_view transfer_id,
    const core::Clock& clock = core::SystemClock::instance());
// An inbound, incomplete, undeclined, live transfer becomes "accepted" and unpaused.
[[nodiscard]] core::Result<void> request_inbound_attachment(
    Storage& storage, std::string_view message_id, std::string_view transfer_id,
    const core::Clock& clock = core::SystemClock::instance());

struct DownloadableAttachment {
  std::string id;
  std::string file_name;  // decrypted
  std::string mime_type;
  std::string media_kind;
  std::int64_t size_bytes = 0;
  std::string sha256_b64;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::string local_rel_path;
};

struct AttachmentWithBody {
  DownloadableAttachment attachment;
  std::optional<std::string> body;  // none when the text does not decrypt
  std::string chat_id;
};

// An "available" attachment with a stored file; MessageNotFound otherwise.
[[nodiscard]] core::Result<DownloadableAttachment> get_downloadable_attachment(
    Storage& storage, core::ByteView storage_key, std::string_view attachment_id);

// The outbound attachment of a message that was declined or whose transfer ended, with the
// message's text and chat; MessageNotFound otherwise.
[[nodiscard]] core::Result<AttachmentWithBody> attachment_with_message_body(
    Storage& storage, core::ByteView storage_key, std::string_view message_id);

// Drops the attachment's chunk rows, marks it "deleted" without a path or progress and removes
// the message's outbox rows in one transaction, then deletes the files; returns the message's
// view. MessageNotFound when the message has no attachment.
[[nodiscard]] core::Result<MessageView> delete_attachment_local(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view message_id, const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
