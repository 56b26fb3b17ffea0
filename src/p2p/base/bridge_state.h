// The realtime-bridge tables of the node state: this node's registrations with bridge nodes,
// the requests in flight to them, the per-bridge queues of frames that wait for a free slot,
// and the window of frame ids already taken.
//
// Bounds: at most kMaxBridgeNodesHeld bridge nodes are known (identify admits no more), and a
// registration is kept only while its node is, so the registration tables hold at most that
// many entries; a bridge node has at most
// kBridgeInFlightPerNode frames outstanding and kBridgeQueuePerNode waiting; the replay window
// holds at most its capacity, and one sender at most its share of it.
//
// Owned by NodeState; used only on the node strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "address/peer_id.h"
#include "core/reply_slot.h"
#include "p2p/base/commands.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/node_tables.h"
#include "records/bridge_envelope.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxBridgeNodesHeld = 4;
inline constexpr std::size_t kBridgeInFlightPerNode = 3;
inline constexpr std::size_t kBridgeQueuePerNode = 32;
// A bridge that answered "timeout" (or whose request timed out) is not used for this long.
inline constexpr std::chrono::seconds kBridgeTimeoutHold{300};

// This node's registration with one bridge node.
struct BridgeRegistration {
  std::string registration_id;
  std::chrono::system_clock::time_point expires_at;
  bool active = false;
};

// A registration request in flight over the protocol.
struct PendingBridgeRegistration {
  std::string registration_id;
  PeerId bridge;
  std::chrono::system_clock::time_point expires_at;
};

// Who waits for a frame's outcome.
struct BridgeDirectOrigin {
  core::ReplySender<BridgeSendOutcome> reply;
  std::string message_id;  // the answer must name it
};
// A read receipt: nobody waits; a failure hands it to its retry with the reason's text.
struct BridgeReceiptOrigin {
  std::move_only_function<void(std::string)> retry;
};
// An attachment chunk: its sender waits for the receiver's answer, which must name the chunk.
struct BridgeChunkOrigin {
  FileChunkReply reply;
  std::string message_id;
  std::string transfer_id;
  std::int64_t chunk_index = 0;
  FileChunkRouteLease lease;
};
using BridgeRequestOrigin =
    std::variant<BridgeDirectOrigin, BridgeReceiptOrigin, BridgeChunkOrigin>;

// One frame on its way through a bridge.
struct BridgeRequest {
  BridgeRequestOrigin origin;
  records::BridgeEnvelope envelope;
  std::vector<PeerId> remaining;  // further bridges to try, front first
  std::chrono::steady_clock::time_point submitted_at{};
  PeerId bridge;
  PeerId target;
  bool backpressure_retried = false;
};

struct BridgeTables {
  // Bootstrap nodes that serve the bridge protocol (at most kMaxBridgeNodesHeld).
  PeerSet nodes{kMaxPeers};
  // Consecutive failed registrations, and until when no new registration is tried.
  PeerMap<std::uint32_t> registration_retries{kMaxPeers};
  PeerMap<Instant> registration_retry_at{kMaxPeers};
  // Addresses known for bridge peers.
  PeerMap<AddrSet> peer_addrs{kMaxPeers};
  std::unordered_map<PeerId, BridgeRegistration> registrations;
  std::map<std::uint64_t, PendingBridgeRegistration> pending_registrations;
  std::map<std::uint64_t, BridgeRequest> pending_requests;
  std::unordered_map<PeerId, std::deque<BridgeRequest>> queues;
  // Until when a bridge is not used for new frames.
  std::unordered_map<PeerId, std::chrono::steady_clock::time_point> retry_after;
  // Drain requests in flight, by request id, and the bridges they went to (one each).
  std::map<std::uint64_t, PeerId> drain_requests;
  std::unordered_set<PeerId> drains_in_flight;
  std::unordered_map<PeerId, std::uint8_t> drain_follow_ups;
  // Withdrawals in flight (their answers are only logged).
  std::set<std::uint64_t> withdrawals;
  std::uint64_t pick_cursor = 0;
  std::optional<std::chrono::steady_clock::time_point> last_recovery_kick;
  records::BridgeReplayWindow replay;
  // Frames in flight over C-HTTP, per bridge (an entry that falls to zero goes).
  std::unordered_map<PeerId, std::size_t> chttp_in_flight;
  // The registration in flight over C-HTTP, per bridge; its outcome counts only while it matches.
  std::unordered_map<PeerId, PendingBridgeRegistration> chttp_registrations;
  // Bridge nodes whose last connection closed while this node's registration there was live.
  // The bridge keeps a registration until it expires, and delivers frames on the next
  // connection, so the node keeps it too (and the node among `nodes`) until then; the node
  // registers again as soon as the bridge identifies on a new connection.
  std::unordered_set<PeerId> awaiting_reconnect;

  // Frames outstanding at `bridge`: its requests in flight over the protocol and over C-HTTP.
  [[nodiscard]] std::size_t in_flight(const PeerId& bridge) const;
  // Whether this node is registered at `bridge` at `now` (an active registration that has not
  // run out) or is registering there (a registration request in flight). Such a bridge carries
  // frames only over a connection of this node, so the node's own upkeep must not close its
  // connections to it.
  [[nodiscard]] bool registered_or_registering(const PeerId& bridge,
                                               std::chrono::system_clock::time_point now) const;
  // Forgets every registration and registration request, over either road (a lock or a stop).
  void forget_registrations();
  // Forgets the requests that went over the protocol to `bridge`: its registrations and drains
  // in flight there (its last connection closed, and they with it).
  void forget_protocol_requests(const PeerId& bridge);
  // Forgets `bridge` as a bridge node: its membership, registration, retry schedule, requests
  // in flight over either road and drain state. Frames in flight or queued are left to their
  // own failure paths.
  void forget_node(const PeerId& bridge);
};

}  // namespace halvo::p2p
