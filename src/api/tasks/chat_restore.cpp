/*
 * Asks the user's other active devices, one after another, for the history of one direct chat and
 * adds up what they report. restore_chat_history hands the chat id to
 * restore_chat_from_own_devices, which settles session, store, peer key, device list and signed
 * descriptor before the first pull, so a failure in those steps returns before a device is
 * contacted. The helpers for counts, peer key, descriptor and the closing event also serve the
 * restore from a contact. The totals live in one local struct, and nothing here is kept between
 * calls.
 */
#include "api/tasks/chat_restore.h"

#include <vector>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/views/event_payloads.h"
#include "codec/value.h"
#include "core/log.h"
#include "storage/contact_lookup.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

}  // namespace

void write_restore_counts(codec::JsonWriter& writer, std::initializer_list<RestoreCount> counts) {
  writer.begin_object();
  for (const auto& [name, count] : counts) {
    writer.key(name);
    writer.write_uint(count);
  }
  writer.end_object();
}

// Copies each name into an owned string, because the pairs only view theirs and the returned value
// outlives the list. {{"current", 1}, {"total", 3}} becomes a map with those two members in that
// order.
codec::Value restore_count_members(std::initializer_list<RestoreCount> counts) {
  codec::Value::Map members;
  for (const auto& [name, count] : counts) {
    members.push_back({codec::Value(std::string(name)), codec::Value(count)});
  }
  return codec::Value(std::move(members));
}

core::Result<std::string> restore_chat_peer_key(storage::Storage& db, std::string_view chat_id) {
  HALVO_TRY_ASSIGN(auto peer_key, storage::direct_chat_peer_public_key(db, chat_id));
  // A store error has already returned above, so an empty key here means the lookup itself worked
  // and found no direct peer.
  if (!peer_key) {
    return core::fail(core::AppError::internal("restore_direct_chats_only"));
  }
  return std::move(*peer_key);
}

core::Result<records::DeviceDescriptor> restore_descriptor(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session) {
  auto node_peer_id = context.port().node().peer_id;
  // Checked before signing: the descriptor has to name the node's peer id, so without one there is
  // nothing to sign.
  if (!node_peer_id) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto descriptor,
                   storage::sign_local_device_descriptor(db, session.signing_key,
                                                         session.public_key, *node_peer_id));
  if (!descriptor) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  return std::move(*descriptor);
}

void announce_restored(CommandContext& context, std::string_view chat_id, std::uint32_t applied) {
  // A restore that brought only duplicates or deferred events leaves the inbox as it was, so no
  // event is raised.
  if (applied > 0) {
    context.port().emit("inbox-changed", inbox_changed_payload(chat_id, std::nullopt));
  }
}

core::Result<ChatRestoreCounts> restore_chat_from_own_devices(CommandContext& context,
                                                              std::string_view chat_id) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto peer_key, restore_chat_peer_key(db, chat_id));
  HALVO_TRY_ASSIGN(auto local, storage::get_local_device(db));
  // A missing local device does not end the restore here. It surfaces later as IllegalState from
  // restore_descriptor, after the check for other devices, so "no_paired_devices" wins when both
  // hold.
  const std::string own_device_id = local ? local->device_id : std::string();

  HALVO_TRY_ASSIGN(auto devices, storage::list_account_devices(db, session.public_key));
  std::vector<storage::AccountDevice> others;
  for (auto& device : devices) {
    // The account's list can contain this device too, which must not be asked for its own history.
    if (device.status == "active" && device.device_id != own_device_id) {
      others.push_back(std::move(device));
    }
  }
  if (others.empty()) {
    return core::fail(core::AppError::internal("no_paired_devices"));
  }

  // The descriptor proves to each device that this one belongs to the same account.
  HALVO_TRY_ASSIGN(auto descriptor, restore_descriptor(context, db, session));

  ChatRestoreCounts counts;
  const auto total = static_cast<std::uint32_t>(others.size());
  for (const auto& device : others) {
    // Counted before the progress event, so "current" starts at 1: with three devices the events
    // read 1 of 3, 2 of 3, 3 of 3.
    ++counts.devices_tried;
    emit_chat_restore_progress(
        context.port(), chat_id, "own_devices",
        restore_count_members({{"current", counts.devices_tried}, {"total", total}}));
    auto peer = address::PeerId::parse(device.device_peer_id);
    // An unreadable peer id skips the device. It stays in devices_tried but not in
    // devices_reached.
    if (!peer) {
      continue;
    }
    auto pulled = context.port().pull_conversation_from_device(*peer, descriptor, peer_key);
    // The loop goes on to the next device, so the command succeeds even when none could be
    // reached; the caller sees that from devices_reached being 0.
    if (!pulled) {
      core::log_debug(kLog, "chat restore: device unreachable, skipping",
                      {{"err", pulled.error()}, {"device_id", device.device_id}});
      continue;
    }
    ++counts.devices_reached;
    counts.applied += pulled->applied;
    counts.duplicate += pulled->duplicate;
    counts.deferred += pulled->deferred;
  }
  // Raised once after the loop with the sum over the devices, not once per device.
  announce_restored(context, chat_id, counts.applied);
  core::log_info(kLog, "chat history restore finished",
                 {{"chat_id", chat_id},
                  {"devices_tried", counts.devices_tried},
                  {"devices_reached", counts.devices_reached},
                  {"applied", counts.applied},
                  {"duplicate", counts.duplicate},
                  {"deferred", counts.deferred}});
  return counts;
}

void restore_chat_history(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  auto args = args_or_reject<ChatIdArgs>(request, responder);
  // args_or_reject was given the responder for the refusal, so nothing more is answered here.
  if (!args) {
    return;
  }
  auto result = restore_chat_from_own_devices(context, args->chat_id);
  answer_value(responder, result, [](codec::JsonWriter& writer, const ChatRestoreCounts& counts) {
    write_restore_counts(writer, {{"devices_tried", counts.devices_tried},
                                  {"devices_reached", counts.devices_reached},
                                  {"applied", counts.applied},
                                  {"duplicate", counts.duplicate},
                                  {"deferred", counts.deferred}});
  });
}

}  // namespace halvo::api
