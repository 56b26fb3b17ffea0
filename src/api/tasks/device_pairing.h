// Joining this device to the account of another device that shows a pairing code: the code is
// read, this device's signed descriptor is sent to the showing device over
// "/halvo/device-pair/1.0.0" (AppPort::pair_device, at most 35 s), and the answering device is
// recorded as an own device once its descriptor proves it belongs to this account and is the
// device the code names.
#pragma once

#include "api/context.h"
#include "core/app_error.h"
#include "shell/shell.h"

namespace halvo::api {

// In order: profile_locked; pairing_rejected "invalid_pairing_code" or "pairing_code_expired";
// peer_not_reachable for a peer id that does not read; pairing_rejected "self_pairing" for this
// node's own code (nothing sent); illegal_state without a local device or a running node; the
// exchange's failure (peer_not_reachable when no answer came); pairing_rejected with the
// answer's reason ("rejected" without one) for any answer but "paired"; invalid_signature for
// "paired" without a descriptor; pairing_rejected "descriptor_rejected" or
// "descriptor_peer_mismatch" for a descriptor of another account or another device; store
// errors unchanged.
[[nodiscard]] core::Result<void> complete_device_pairing_body(CommandContext& context,
                                                              std::string_view code);

// {"code"} → null.
void complete_device_pairing(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);

}  // namespace halvo::api
