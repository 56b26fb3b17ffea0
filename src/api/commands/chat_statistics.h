// get_chat_statistics: a chat's message and file counts, the bytes of its files held here, and
// one page of its files filtered by a search text. File names are stored encrypted, so the
// files are read, decrypted, filtered and paged in memory; the page size (at most 100) bounds
// the answer, not the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "codec/json_writer.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "shell/shell.h"
#include "storage/db.h"

namespace halvo::api {

inline constexpr std::int64_t kMaxStatisticsPageSize = 100;

struct AttachmentRecordView {
  std::string attachment_id;
  std::string message_id;
  std::string file_name;  // "attachment" when the stored name does not decrypt
  std::string mime_type;
  std::string media_kind;
  std::int64_t size_bytes = 0;
  std::int64_t local_bytes = 0;
  std::string status;
  std::string direction;
  std::string created_at;
};

struct ChatStorageStats {
  std::string chat_id;
  std::string created_at;
  std::int64_t message_count = 0;
  std::int64_t file_count = 0;
  std::int64_t storage_bytes = 0;
  std::int64_t files_total = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 1;
  std::vector<AttachmentRecordView> files;
};

// ChatNotFound for an unknown chat (tested first). The search matches a file's name, MIME type
// or media kind, ignoring the case of ASCII letters.
[[nodiscard]] core::Result<ChatStorageStats> chat_statistics(
    storage::Storage& db, core::ByteView storage_key, std::string_view chat_id,
    const std::optional<std::string>& file_search, std::int64_t page, std::int64_t page_size);

void write_chat_storage_stats(codec::JsonWriter& writer, const ChatStorageStats& stats);

void get_chat_statistics(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);

}  // namespace halvo::api
