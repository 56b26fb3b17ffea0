// The own-device commands: the account's devices with this one first, renaming this device,
// switching another device off or on for this installation, beginning and withdrawing a device
// pairing (the code a new device enters), and how own devices are kept in step ("nearby" or
// "manual"). All are synchronous; each but cancel_device_pairing answers profile_locked while
// the profile is locked and does nothing then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

inline constexpr std::size_t kMaxDeviceLabelChars = 60;

// The addresses a pairing code carries, from the node's listen addresses: the first three that
// another machine can dial, by route class then text (relayed ones last), repeats dropped; then
// the first two relayed ones in their listed order (one may so appear twice).
[[nodiscard]] std::vector<std::string> pairing_code_addresses(
    const std::vector<std::string>& listen_addresses);

// [] → [OwnDeviceView]: this device first, then the account's other devices, most recently seen
// first.
void list_own_devices(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
// The shell's first look (CommandKeptAnswer): answers with what list_own_devices kept when that
// is its answer now (the same database state and session, the same peer id of this device).
bool answer_kept_own_devices(const CommandContext& context, shell::Responder& responder);
// {"label"} → null; internal "invalid_device_label" for a label empty after trimming or longer
// than 60 characters.
void rename_own_device(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder);
// {"deviceId", "enabled"} → whether a device of the account was changed; illegal_state for this
// device itself.
void set_own_device_enabled(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
// [] → {code, expires_at}: a new code, which replaces any pairing begun before.
void begin_device_pairing(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
// [] → null; works while locked, never fails.
void cancel_device_pairing(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
void get_device_sync_mode(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
// {"mode"}: exactly "nearby" or "manual"; internal "invalid_sync_mode" otherwise.
void set_device_sync_mode(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);

}  // namespace halvo::api
