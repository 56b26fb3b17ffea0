// The outbound half of call signalling shared by the call commands: starting an outbound call
// after its checks, delivering the offer with a fallback to other devices of the peer's account,
// posting any other signal without waiting, and the addresses that go with a signal.
//
// Every operation runs on the command's thread after the session guard; none holds a lock while
// it waits for the node (at most 15 s per device an offer is tried on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "api/call_port.h"
#include "api/context.h"
#include "core/app_error.h"
#include "p2p/base/call_manager.h"
#include "records/call_signal.h"
#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::api {

// How many devices of the peer's account an offer is tried on.
inline constexpr std::size_t kCallOfferDevices = 3;

// The call port of the program; ProfileLocked for a program without a profile runtime.
[[nodiscard]] core::Result<CallPort*> require_call_port(const CommandContext& context);

// The peer's stored routes, best first, without loopback, unspecified or IPv6 link-local
// addresses and without texts that do not parse. Never fails: a store failure gives none.
[[nodiscard]] std::vector<address::Multiaddr> call_peer_routes(storage::Storage& db,
                                                               std::string_view peer_id,
                                                               const core::Clock& clock);

// "call-state-changed" with the current call and the row of the call that has just ended.
void emit_call_state_changed(const CommandContext& context,
                             const std::optional<p2p::ActiveCall>& current,
                             const std::optional<p2p::CallLogEntry>& ended);

// Ends the call with `reason`, writes its call-log row and tells the interface; the row.
[[nodiscard]] core::Result<p2p::CallLogEntry> end_and_report(const CommandContext& context,
                                                             CallPort& calls, storage::Storage& db,
                                                             std::string_view call_id,
                                                             p2p::CallEndReason reason);

// Checks, then registers an outbound "calling" call to the direct chat's contact.
[[nodiscard]] core::Result<p2p::ActiveCall> begin_outbound_voice_call(
    const CommandContext& context, CallPort& calls, const storage::UnlockedSession& session,
    std::string_view chat_id, std::string_view peer_public_key);

// Offers the call to the pinned device and then to up to two more devices of the account.
[[nodiscard]] core::Result<void> deliver_call_offer(const CommandContext& context, CallPort& calls,
                                                    const storage::UnlockedSession& session,
                                                    std::string_view call_id,
                                                    std::string_view offer_sdp);

// Signs the body and hands it to the node for the device without waiting; a device id that
// does not parse drops it.
void post_call_signal(CallPort& calls, storage::Storage& db,
                      const storage::UnlockedSession& session, std::string_view device_peer_id,
                      records::CallSignalBody body);

// Before a lock: ends the current call with "lock_local", logs it, tells the interface and sends
// the peer a hang-up. Never fails: store and signalling failures after the end are dropped.
void end_call_for_profile_lock(const CommandContext& context);

}  // namespace halvo::api
