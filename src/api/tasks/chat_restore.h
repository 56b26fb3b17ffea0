// Filling one direct chat's history from the user's other own devices.
//
// The body runs on the blocking pool with its own store connection and asks the devices one at a
// time through the node (AppPort::pull_conversation_from_device), so its run time is the sum over
// the devices. A device that cannot be reached is logged and skipped; it never fails the command.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "api/context.h"
#include "codec/json_writer.h"
#include "codec/value.h"
#include "records/device_descriptor.h"
#include "shell/shell.h"
#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::api {

struct ChatRestoreCounts {
  std::uint32_t devices_tried = 0;
  std::uint32_t devices_reached = 0;
  std::uint32_t applied = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t deferred = 0;
};

using RestoreCount = std::pair<std::string_view, std::uint64_t>;
// The restore commands' answers and progress members: unsigned counts under their names, in the
// given order.
void write_restore_counts(codec::JsonWriter& writer, std::initializer_list<RestoreCount> counts);
[[nodiscard]] codec::Value restore_count_members(std::initializer_list<RestoreCount> counts);

// The steps both restore paths share. The contact's account key of a direct chat; Internal
// "restore_direct_chats_only" for any other chat (or none).
[[nodiscard]] core::Result<std::string> restore_chat_peer_key(storage::Storage& db,
                                                              std::string_view chat_id);
// This device's signed descriptor, which the asked side checks against the account and against
// the connection the request comes on (it names the node's peer id); IllegalState without a
// running node or a local device.
[[nodiscard]] core::Result<records::DeviceDescriptor> restore_descriptor(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session);
// Raises "inbox-changed" for the chat when the restore applied something.
void announce_restored(CommandContext& context, std::string_view chat_id, std::uint32_t applied);

// ProfileLocked without a session; Internal "restore_direct_chats_only" when the chat is not a
// direct chat with a contact (or does not exist); Internal "no_paired_devices" when no active own
// device other than this one is known; IllegalState when no local device (so no descriptor to
// present) or no node peer id exists; store errors unchanged. Raises "chat-restore-progress"
// (phase "own_devices", current, total) before each device and "inbox-changed" for the chat when
// something was applied.
[[nodiscard]] core::Result<ChatRestoreCounts> restore_chat_from_own_devices(
    CommandContext& context, std::string_view chat_id);

// {"chatId"} → {devices_tried, devices_reached, applied, duplicate, deferred}.
void restore_chat_history(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);

}  // namespace halvo::api
