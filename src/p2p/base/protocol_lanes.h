// The lanes of the own protocols whose requests wait for a connection: one ProtocolLane per
// protocol (the per-peer queue of parked jobs and the in-flight table keyed by request id) and
// one LaneRule (its protocol member, how a dial of its peer parks it, what a failed dial does
// with it). The connection release, the dial failure and both busy checks of the node state
// loop over the one array, so a protocol added here is released, abandoned and counted without
// a list elsewhere to keep in step.
//
// The lanes are in the order a new connection releases them and a failed dial answers them.
// Lives in NodeState; runs on the node strand like the rest of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "address/peer_id.h"
#include "p2p/base/bounded.h"

namespace halvo::p2p {

using address::PeerId;

enum class Lane : std::uint8_t {
  DirectMessage,
  FileTransfer,
  BootstrapCatalog,
  ReadReceipt,
  ProfileAvatar,
  ProfileCard,
  CallSignal,
  WebRtcSignal,
  TurnCredentials,
  DevicePair,
  DeviceSync,
  ChatRestore,
};
inline constexpr std::size_t kLaneCount = 12;

// What a failed dial does with the jobs parked in a lane for the peer.
enum class DialFailureRule : std::uint8_t {
  Answer,            // each asker hears PeerNotReachable
  Retry,             // each job goes to its retry path (read receipts are never dropped)
  Drop,              // the jobs have no asker: released, their number logged
  MissedCallNotice,  // the callee is told of the missed call, then the asker hears
};

struct LaneRule {
  Lane lane;
  std::string_view member;  // the own protocol's member name ("direct_message", ...)
  DialFailureRule on_dial_failure;
  // For the requests of link/protocol_requests.h: the empty-candidate test comes before
  // the connection test; a dial already in flight takes the job along; the candidates join the
  // addresses of the running dial.
  bool empty_list_first = false;
  bool joins_dial = true;
  bool extends_dialing = true;
};

// One row per lane, in lane order.
[[nodiscard]] std::span<const LaneRule> lane_rules() noexcept;
[[nodiscard]] const LaneRule& lane_rule(Lane lane) noexcept;

struct ProtocolLane {
  // Capacities as NodeState's header lists them: 1024 peers of 64 jobs, 4096 requests in flight.
  static constexpr std::size_t kPeers = 1024;
  static constexpr std::size_t kQueuedPerPeer = 64;
  static constexpr std::size_t kInFlight = 4096;

  EntryQueues<PeerId> queued{kPeers, kQueuedPerPeer};
  EntryTable<std::uint64_t> in_flight{kInFlight};

  [[nodiscard]] bool idle() const noexcept { return queued.empty() && in_flight.empty(); }
};

class ProtocolLanes {
 public:
  [[nodiscard]] ProtocolLane& operator[](Lane lane) noexcept {
    return lanes_[static_cast<std::size_t>(lane)];
  }
  [[nodiscard]] const ProtocolLane& operator[](Lane lane) const noexcept {
    return lanes_[static_cast<std::size_t>(lane)];
  }
  // No lane holds a parked job or a request in flight.
  [[nodiscard]] bool idle() const noexcept;

 private:
  std::array<ProtocolLane, kLaneCount> lanes_;
};

}  // namespace halvo::p2p
