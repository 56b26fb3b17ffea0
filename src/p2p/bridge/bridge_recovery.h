// This node's registrations with realtime-bridge nodes: registering, renewing, draining the
// frames that waited for it, and withdrawing them when the profile locks.
//
// A registration is a signed Register asking for 90 s; only a Registered answer echoing the
// requested expiry makes it active. The 30-second bridge tick renews the live registration once
// 60 s or less are left (so the renewal goes out 60 to 30 s before expiry), drains it
// otherwise, and drains every other active one; without a live registration it registers with
// each reachable bridge node not cooling down (at most four, in peer-id text order), and with
// none asks for a bootstrap reconnect at most once a minute. A failed registration to a
// connected bridge node cools it down for 2, 5, 10, 30, 120 and then 600 s, after which a
// recovery runs again. One drain per bridge node at a time; a full batch (8 frames or more)
// is followed by at most four more at once.
//
// Requests go over "/halvo/realtime-bridge/1.0.0" to connected bridge nodes.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/bridge_envelope.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kBridgeRenewWindow{60};
inline constexpr std::chrono::seconds kBridgeRecoveryKickSpacing{60};
inline constexpr std::size_t kBridgeFullBatch = 8;
inline constexpr std::uint8_t kBridgeMaxFollowUps = 4;

// The bridge node with a live registration (active, unexpired, connected), first in peer-id
// text order; none without one.
[[nodiscard]] std::optional<PeerId> pick_live_bridge_node(const NodeContext& ctx);

// The upkeep of the 30-second tick and of RecoverBridge (the callers check the profile is
// unlocked).
Task<void> recover_realtime_bridge(NodeContext& ctx);

// Registers with a bridge-capable node that is connected, unless a registration is already in
// flight there.
Task<void> register_with_bridge(NodeContext& ctx, const PeerId& bridge);
// A bridge node with a live registration went away: register elsewhere.
Task<void> recover_bridge_after_disconnect(NodeContext& ctx, const PeerId& bridge);

// Asks the bridge node for the frames that wait for this node (one drain at a time).
void start_bridge_drain(NodeContext& ctx, const PeerId& bridge);

// The WithdrawBridgeRegistrations arm: a signed Withdraw to every connected bridge node where
// this node holds a registration (its answer is only logged), then every registration and
// registration request is forgotten. A bridge node that is not connected lets the registration
// lapse at its expiry.
void withdraw_bridge_registrations(NodeContext& ctx);

// What a bridge-protocol answer to one of this node's own registration, drain or withdrawal
// requests came to. `handled` false: the event is none of those.
struct BridgeOwnRequestEnd {
  bool handled = false;
  // The frames a drain pulled, in order, with the bridge they came from; the caller delivers
  // each as if the bridge had sent it.
  std::optional<PeerId> drained_from;
  std::vector<records::BridgeEnvelope> frames;
};
BridgeOwnRequestEnd complete_bridge_own_request(NodeContext& ctx,
                                                const libp2p::RequestResponseEvent& event);

// The cool-down before the next registration after `failures` consecutive failures.
[[nodiscard]] std::chrono::seconds bridge_registration_retry_delay(std::uint32_t failures);

}  // namespace halvo::p2p
