// The row deletions shared by chat deletion, history clearing and contact deletion. Internal to
// the storage library; each runs on the caller's connection inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage::detail {

// The stored relative paths of the chat's attachment files: blobs of every attachment of the
// chat's messages, whatever their status, and every chunk file of those attachments.
[[nodiscard]] core::Result<std::vector<std::string>> chat_attachment_paths(
    Storage& storage, std::string_view chat_id);

// Deletes the chat's chunk rows, attachment rows, delivery receipts, outbox rows, messages and
// call-log rows, in that order. The chat row and its members stay.
[[nodiscard]] core::Result<void> delete_chat_history(Storage& storage, std::string_view chat_id);

// delete_chat_history, then the chat's members and the chat row.
[[nodiscard]] core::Result<void> delete_chat_completely(Storage& storage, std::string_view chat_id);

}  // namespace halvo::storage::detail
