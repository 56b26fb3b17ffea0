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
// Requests go over "/halvo/realtime-bridge/1.0.0" to connected bridge nodes, and over C-HTTP to
// bridge nodes whose addresses name a C-HTTP endpoint (bridge_chttp.h); a registration goes on
// both roads when both are open.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/bridge_envelope.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kBridgeRenewWindow{60};
inline constexpr std::chrono::seconds kBridgeRecoveryKickSpacing{60};
inline constexpr std::size_t kBridgeFullBatch = 8;
inline constexpr std::uint8_t kBridgeMaxFollowUps = 4;

// The bridge node with a live registration (active, unexpired, connected or reachable over
// C-HTTP) that lasts longest; among equal expiries the first in peer-id text order; none
// without one.
[[nodiscard]] std::optional<PeerId> pick_live_bridge_node(const NodeContext& ctx);

// The upkeep of the 30-second tick and of RecoverBridge (the callers check the profile is
// unlocked). Without a live registration, a node in background-idle pacing registers only
// within the first 30 s of an idle round.
Task<void> recover_realtime_bridge(NodeContext& ctx);

// Registers with a bridge-capable node that is connected or reachable over C-HTTP, unless a
// registration is already in flight there (on either road).
Task<void> register_with_bridge(NodeContext& ctx, const PeerId& bridge);
void register_realtime_bridge(NodeContext& ctx, const PeerId& bridge);

// Cools the bridge node down after a failed or refused registration (unless it already cools
// down) and asks for a recovery when the cool-down ends.
void schedule_bridge_registration_retry(NodeContext& ctx, const PeerId& bridge,
                                        std::string_view why);
// The last connection to bootstrap node `bridge` closed. A bridge node still reachable over
// C-HTTP keeps everything. Otherwise the requests that went over the connection are forgotten;
// a live registration is kept until it expires (the bridge keeps it as long and may deliver
// frames on the next connection), the node is registered again when it comes back, and a
// RecoverBridge is posted to register elsewhere meanwhile. Without a live registration the
// node is forgotten as a bridge node entirely.
void on_bridge_connection_lost(NodeContext& ctx, const PeerId& bridge);
// Whether bridge node `bridge`, identified on a connection, should be registered with now: no
// registration is live elsewhere, or the one kept there across a lost connection is to be
// renewed on the new one.
[[nodiscard]] bool bridge_registration_wanted(const NodeContext& ctx, const PeerId& bridge);

// Asks the bridge node for the frames that wait for this node (one drain at a time), over the
// protocol when connected, else over C-HTTP. A fresh drain starts its run of follow-ups anew.
void start_bridge_drain(NodeContext& ctx, const PeerId& bridge);
// After a drain brought `batch` frames: a full batch drains again at once, at most four times
// in a row.
void follow_up_bridge_drain(NodeContext& ctx, const PeerId& bridge, std::size_t batch);

// The WithdrawBridgeRegistrations arm: a signed Withdraw to every bridge node where this node
// holds a registration, over the protocol when connected, else over C-HTTP (its answer is only
// logged), then every registration and registration request is forgotten. A bridge node with
// neither road lets the registration lapse at its expiry.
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
