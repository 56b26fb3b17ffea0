// The JSON forms of the call records the interface receives: the current call, a call-log row
// and the "call-state-changed" payload built from them. Members in a fixed order, snake_case;
// absent optional members are written as null.
#pragma once

#include <optional>
#include <string>

#include "p2p/base/call_manager.h"

namespace halvo::p2p {

[[nodiscard]] std::string active_call_json(const ActiveCall& call);
[[nodiscard]] std::string call_log_entry_json(const CallLogEntry& entry);
// {"current": the call or null, "ended": the row or null}.
[[nodiscard]] std::string call_state_payload(const std::optional<ActiveCall>& current,
                                             const std::optional<CallLogEntry>& ended);

}  // namespace halvo::p2p
