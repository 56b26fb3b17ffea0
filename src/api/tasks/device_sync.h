// Keeping the user's own devices in step: the manual sync with one chosen own device. How own
// devices are kept in step otherwise (the sync mode) is read and set by the own-device commands
// (commands/own_devices.h).
#pragma once

#include <string_view>

#include "api/context.h"
#include "p2p/devices/device_sync_exchange.h"
#include "shell/shell.h"

namespace halvo::api {

// ProfileLocked without a session; Internal "device_not_active" when the account has no active
// device of that id; IllegalState when its stored peer id does not parse, or without a local
// device or a running node (no descriptor to present); the exchange's errors unchanged. Raises
// "inbox-changed" (no chat, no message) when something pulled was applied.
[[nodiscard]] core::Result<p2p::DeviceSyncCounters> sync_with_own_device(
    CommandContext& context, std::string_view device_id);

// {"deviceId"} → {pulled_applied, pulled_duplicate, pulled_deferred, pushed_applied,
// pushed_duplicate, pushed_deferred}.
void sync_own_device(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);

}  // namespace halvo::api
