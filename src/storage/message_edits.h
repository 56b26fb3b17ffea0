// Changing an own message after it was written: editing its text while no reply has come, and
// deleting it as a tombstone (empty body, no quote) together with its queued deliveries and its
// attachment rows and files.
//
// Only messages whose sender key is exactly the own key may be changed
// (MessagePermissionDenied); a deleted message cannot be edited (MessageMutationLocked) and a
// second deletion changes nothing. Unknown message ids are MessageNotFound; database failures
// Internal with SQLite's text.
#pragma once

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

struct MutationTarget {
  std::string chat_id;
  std::string sender_public_key;
  std::string direction;
  std::string created_at;
  std::optional<std::string> deleted_at;

  friend bool operator==(const MutationTarget&, const MutationTarget&) = default;
};

[[nodiscard]] core::Result<MutationTarget> message_mutation_target(Storage& storage,
                                                                   std::string_view message_id);

// Replaces the text and stamps edited_at while no inbound message of the chat is newer than the
// message (MessageMutationLocked otherwise); returns the edited message as read back.
[[nodiscard]] core::Result<MessageView> edit_message_body(
    Storage& storage, core::ByteView storage_key, std::string_view message_id,
    std::string_view own_public_key, std::string_view new_text,
    const core::Clock& clock = core::SystemClock::instance());

// Turns the message into a tombstone and deletes its outbox rows, its attachment rows and chunk
// rows in one transaction, then its attachment files; returns the tombstone as read back.
[[nodiscard]] core::Result<MessageView> tombstone_message(
    Storage& storage, core::ByteView storage_key, const std::filesystem::path& profile_dir,
    std::string_view message_id, std::string_view own_public_key,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
