// The attachment-view columns and their decoder, shared by the single attachment read and the
// message list reads that join the attachment row, and the stored-file row of an available
// attachment, shared by its readers and its export. Internal to the storage library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "storage/attachments.h"
#include "storage/db.h"
#include "storage/statement.h"

// The 17 columns of an attachment view from the table (or alias) `t`, in decoder order, each
// named att_<column> so that they never clash with the columns of a joined table.
#define HALVO_ATTACHMENT_VIEW_COLUMNS(t)                                                    \
  t ".id AS att_id, " t ".transfer_id AS att_transfer_id, " t                               \
    ".file_name_encrypted AS att_file_name_encrypted, " t ".mime_type AS att_mime_type, " t \
    ".media_kind AS att_media_kind, " t ".size_bytes AS att_size_bytes, " t                 \
    ".sha256_b64 AS att_sha256_b64, " t ".status AS att_status, " t                         \
    ".bytes_transferred AS att_bytes_transferred, " t ".total_bytes AS att_total_bytes, " t \
    ".chunks_acked AS att_chunks_acked, " t ".chunk_size AS att_chunk_size, " t             \
    ".receiver_decision AS att_receiver_decision, " t                                       \
    ".terminal_reason AS att_terminal_reason, " t ".sender_paused AS att_sender_paused, " t \
    ".receiver_paused AS att_receiver_paused, " t                                           \
    ".peer_transfer_control AS att_peer_transfer_control"

namespace halvo::storage::detail {

// The view from the 17 columns starting at `first`; none when the id column is NULL (no
// attachment joined). A file name that does not decrypt reads "attachment".
[[nodiscard]] core::Result<std::optional<MessageAttachmentView>> decode_attachment_view(
    const Statement& row, int first, core::ByteView storage_key);

// The stored file of an 'available' attachment: its relative path, MIME type and sealed file
// name. MessageNotFound when there is no such attachment or it has no stored path.
struct AvailableAttachmentRow {
  std::string rel_path;
  std::string mime_type;
  std::string file_name_encrypted;
};
[[nodiscard]] core::Result<AvailableAttachmentRow> read_available_attachment_row(
    Storage& storage, std::string_view attachment_id);

}  // namespace halvo::storage::detail
