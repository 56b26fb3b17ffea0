// The inbound attachment row and the few helpers that the chunk store's source files share: the
// inbound chunk steps (attachment_inbound_chunks.cpp), the assembly of the finished file
// (attachment_assembly.cpp), the assembly that runs along with the stream
// (attachment_running_assembly.cpp) and the outbound chunk reads (attachment_outbound_chunks.cpp).
// Internal to the storage library; public headers never include it. The helpers that run for
// every chunk are inline here, as they were when the store was one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/bytes.h"
#include "crypto/sha256.h"
#include "storage/db.h"
#include "storage/detail/query.h"
#include "storage/removed_folder.h"

namespace halvo::storage::detail {

// The message_attachments columns of an inbound transfer that the chunk steps check and the
// assembly needs, with the sender of the attachment's message.
struct InboundRow {
  std::string id;
  std::string file_key_encrypted;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t total_bytes = 0;
  std::string sha256_b64;
  std::string direction;
  std::string status;
  std::string receiver_decision;
  std::optional<std::string> terminal_reason;
  std::optional<std::string> sender_public_key;
};

// The SHA-256 of `bytes` in standard base64, as a chunk request carries it.
inline std::string sha256_b64(core::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return core::base64_encode(core::ByteView(digest.data(), digest.size()));
}

// How many rows the attachment has for chunk `index`: 0 or 1, the pair being unique.
inline core::Result<std::int64_t> has_chunk(Storage& storage, std::string_view attachment_id,
                                            std::int64_t index) {
  return query_count(
      storage,
      "SELECT COUNT(*) FROM attachment_chunks WHERE attachment_id = ?1 AND chunk_index = ?2",
      {attachment_id, index});
}

// Assembles the file once every chunk has its row; the chunk folder it moved out then (empty
// when the transfer is not complete yet). The caller holds the transfer's lock.
[[nodiscard]] core::Result<RemovedFolder> assemble_when_complete(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const InboundRow& row, std::string_view transfer_id, const std::string& now);

}  // namespace halvo::storage::detail
