// The C-HTTP road to a realtime-bridge node: registrations, frames, drains and withdrawals for a
// bridge node this node has no libp2p connection to, or (for a registration) beside that
// connection. A bridge node has the road while the addresses the node knows for it name a C-HTTP
// endpoint (link/crypto_http.h).
//
// Each exchange is one job on the blocking pool (12 s; a withdrawal 8 s) that owns its request
// and comes back to the node only as a BridgeChttpDone command (a withdrawal's outcome is only
// logged); a stopped node drops it. The node applies the outcome on its strand:
// - a frame: the bridge's C-HTTP count goes down; the answer settles the frame as a protocol
//   answer would; an error warms a standby registration and hands the frame to its remaining
//   bridges (never to the same one again), else it ends as "federation_unavailable"; then the
//   bridge's queue moves on.
// - a registration: counts only while it is still the registration in flight over C-HTTP
//   there (same id, same requested expiry). Registered with the requested expiry makes it
//   active (the same registration's request over the protocol is forgotten) and starts a drain;
//   any other answer is a rejection and an error a failure, both followed by a registration
//   retry and a standby warm-up, except that a failure waits for the same registration still
//   in flight over the protocol, which then decides.
// - a drain: the pulled frames go back to the caller, which serves them in order as if the
//   bridge had delivered them; a full batch is followed up.
//
// Runs on the node strand, apart from the jobs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/base/bridge_state.h"
#include "p2p/base/context.h"
#include "p2p/bridge/bridge_recovery.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kBridgeChttpLimit{12};
inline constexpr std::chrono::seconds kBridgeChttpWithdrawalLimit{8};
inline constexpr std::string_view kBridgeChttpRoute = "crypto_http";

// What one C-HTTP exchange with a bridge node was for, and how it ended.
struct BridgeChttpOutcome {
  struct Frame {
    BridgeRequest request;
  };
  struct Registration {
    std::string registration_id;
    std::chrono::system_clock::time_point expires_at;
  };
  struct Drain {};

  PeerId bridge;
  std::variant<Frame, Registration, Drain> job;
  core::Result<records::RealtimeBridgeResponse> result =
      std::unexpected(core::AppError::internal("C-HTTP bridge request not made"));
};

// The bridge node's known addresses when they name a C-HTTP endpoint; none otherwise.
[[nodiscard]] std::optional<std::vector<Multiaddr>> bridge_chttp_addrs(const NodeContext& ctx,
                                                                       const PeerId& bridge);
[[nodiscard]] bool has_bridge_chttp_road(const NodeContext& ctx, const PeerId& bridge);

// The frame to its current bridge over C-HTTP; the frame back when that bridge has no road.
[[nodiscard]] std::optional<BridgeRequest> submit_bridge_frame(NodeContext& ctx,
                                                               BridgeRequest request);

// Sends `registration` (requesting `expires_at`) over C-HTTP and records it as the bridge's
// registration in flight there; nothing without a road.
void register_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge,
                                const records::BridgeRegister& registration,
                                std::chrono::system_clock::time_point expires_at);

// Starts a drain over C-HTTP (the caller has checked none runs); false without a road.
bool drain_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge);

// Sends `withdrawal` over C-HTTP, its outcome only logged; false without a road.
bool withdraw_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge,
                                const records::BridgeWithdraw& withdrawal);

// Applies the outcome of one exchange; a drain's frames come back for the caller to serve.
BridgeOwnRequestEnd apply_bridge_chttp_outcome(NodeContext& ctx, BridgeChttpOutcome outcome);

}  // namespace halvo::p2p
