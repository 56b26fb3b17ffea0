// The attachment rows of the database as the message views and the chunk store read them: the
// attachment part of a message view, the stored path of an available attachment, a video's
// poster, the three chunk queries, and which chunks of an outgoing attachment remain to send.
//
// Database failures are Internal with SQLite's text. Stored relative paths are used only when
// they match the attachment layout's grammar (storage/attachment_layout.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::storage {

struct MessageAttachmentView {
  std::string id;
  std::string transfer_id;
  std::string file_name;  // "attachment" when the stored name does not decrypt
  std::string mime_type;
  std::string media_kind;
  std::int64_t size_bytes = 0;
  std::string sha256_b64;
  std::string status;
  std::int64_t bytes_transferred = 0;
  std::int64_t total_bytes = 0;
  std::int64_t sent_bytes = 0;  // min(size, chunks_acked x chunk_size), saturating
  std::string receiver_decision;
  std::optional<std::string> terminal_reason;
  bool sender_paused = false;
  bool receiver_paused = false;
  std::optional<bool> peer_transfer_control;

  friend bool operator==(const MessageAttachmentView&, const MessageAttachmentView&) = default;
};

// The attachment of a message (at most one), or none.
[[nodiscard]] core::Result<std::optional<MessageAttachmentView>> list_message_attachments(
    Storage& storage, core::ByteView storage_key, std::string_view message_id);

// The stored path of the attachment while it is "available"; MessageNotFound otherwise (also for
// a NULL path).
[[nodiscard]] core::Result<std::string> available_attachment_path(Storage& storage,
                                                                  std::string_view attachment_id);

// The decrypted poster of an available attachment; none when there is no poster file or the
// stored path is outside the layout. MessageNotFound when the attachment is not available;
// Internal for other read errors; decryption errors as the blob reader gives them.
[[nodiscard]] core::Result<std::optional<core::Bytes>> load_attachment_poster(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    std::string_view attachment_id);

// The prepared "SELECT rel_path FROM attachment_chunks WHERE attachment_id = ?1 ORDER BY
// chunk_index ASC" for the caller to bind and step.
[[nodiscard]] core::Result<Statement> query_attachment_chunk_paths(Storage& storage);
[[nodiscard]] core::Result<std::int64_t> query_attachment_chunk_count(
    Storage& storage, std::string_view attachment_id);
[[nodiscard]] core::Result<std::int64_t> query_attachment_chunk_bytes(
    Storage& storage, std::string_view attachment_id);

// chunks_acked (0 when negative) up to chunk_count - 1; empty when nothing is left.
[[nodiscard]] std::vector<std::int64_t> chunk_index_range(std::int64_t chunks_acked,
                                                          std::int64_t chunk_count);

}  // namespace halvo::storage
