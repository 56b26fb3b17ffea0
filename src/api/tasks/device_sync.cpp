/*
 * Runs one sync with an own device the user picked and answers the command with the six counters
 * of the exchange. The id from the request is looked up among the account's stored devices and the
 * stored peer id is parsed; after that this device's descriptor is built and handed to the port.
 * Each step returns its error at once, so an unknown or inactive device is refused before anything
 * is sent. Pages learn of newly pulled data through an event, not through the answer.
 */
#include "api/tasks/device_sync.h"

#include "api/commands/body_frame.h"
#include "api/tasks/chat_restore.h"
#include "api/views/event_payloads.h"
#include "core/log.h"
#include "storage/devices.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::commands"};

struct DeviceIdArgs {
  std::string device_id;
  static const codec::RecordTable<DeviceIdArgs>& codec_table() {
    static const codec::RecordTable<DeviceIdArgs> table{
        "DeviceIdArgs", {codec::field<&DeviceIdArgs::device_id>("deviceId")}};
    return table;
  }
};

}  // namespace

core::Result<p2p::DeviceSyncCounters> sync_with_own_device(CommandContext& context,
                                                           std::string_view device_id) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto devices, storage::list_account_devices(db, session.public_key));
  // Points into `devices`, so that list must stay unchanged and in scope until the peer id has
  // been read through it.
  const storage::AccountDevice* chosen = nullptr;
  for (const auto& device : devices) {
    // A matching id with another status is passed over, so an inactive device ends in the same
    // "device_not_active" as an id that is not stored at all.
    if (device.device_id == device_id && device.status == "active") {
      chosen = &device;
      break;
    }
  }
  if (chosen == nullptr) {
    return core::fail(core::AppError::internal("device_not_active"));
  }
  auto peer = address::PeerId::parse(chosen->device_peer_id);
  if (!peer) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(auto descriptor, restore_descriptor(context, db, session));
  HALVO_TRY_ASSIGN(auto counters,
                   context.port().sync_with_device(*peer, std::move(descriptor), std::nullopt));
  // Counts applied entries only: with 0 applied and 5 duplicate no event is raised. The pushed
  // counts play no part here.
  if (counters.pulled_applied > 0) {
    context.port().emit("inbox-changed", inbox_changed_payload(std::nullopt, std::nullopt));
  }
  core::log_info(kLog, "manual device sync finished",
                 {{"device_id", device_id},
                  {"pulled_applied", counters.pulled_applied},
                  {"pulled_duplicate", counters.pulled_duplicate},
                  {"pulled_deferred", counters.pulled_deferred},
                  {"pushed_applied", counters.pushed_applied},
                  {"pushed_duplicate", counters.pushed_duplicate},
                  {"pushed_deferred", counters.pushed_deferred}});
  return counters;
}

void sync_own_device(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder) {
  auto args = args_or_reject<DeviceIdArgs>(request, responder);
  if (!args) {
    return;
  }
  auto result = sync_with_own_device(context, args->device_id);
  // These keys are the field names the page reads, written in snake_case unlike the argument's
  // "deviceId"; renaming one changes the command's answer.
  answer_value(responder, result, [](codec::JsonWriter& writer, const p2p::DeviceSyncCounters& c) {
    write_restore_counts(writer, {{"pulled_applied", c.pulled_applied},
                                  {"pulled_duplicate", c.pulled_duplicate},
                                  {"pulled_deferred", c.pulled_deferred},
                                  {"pushed_applied", c.pushed_applied},
                                  {"pushed_duplicate", c.pushed_duplicate},
                                  {"pushed_deferred", c.pushed_deferred}});
  });
}

}  // namespace halvo::api
