// The capacities and table types the node state and its domain states share.
//
// Capacities (each table drops the entry written longest ago when full; waiting work is told):
//   per-peer tables                      kMaxPeers            = 1024 peers
//   addresses kept per peer              kMaxAddrsPerPeer     = 32
//   requests queued per peer, protocol   kMaxQueuedPerPeer    = 64
//   in-flight tables (by request id)     kMaxInFlight         = 4096
//   WebRTC session tables                kMaxSessions         = 256
//   relay listeners, dial lanes, bases   kMaxRelayEntries     = 1024
//   realtime-bridge frame ids            records::kBridgeReplayCapacity = 4096 (a sender 512)
//   pending mailbox acknowledgements     kMaxPendingMailboxAcks = 4096
//   file-chunk jobs queued per peer      kMaxQueuedFileChunkJobs = 32 (a 33rd fails at once)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "address/peer_id.h"
#include "p2p/base/bounded.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kMaxAddrsPerPeer = 32;
inline constexpr std::size_t kMaxQueuedPerPeer = 64;
inline constexpr std::size_t kMaxInFlight = 4096;
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxRelayEntries = 1024;
inline constexpr std::size_t kMaxPendingMailboxAcks = 4096;
inline constexpr std::size_t kMaxQueuedFileChunkJobs = 32;

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using PeerSet = BoundedSet<address::PeerId>;
template <class V>
using PeerMap = BoundedMap<address::PeerId, V>;
using PeerQueues = EntryQueues<address::PeerId>;
using InFlight = EntryTable<std::uint64_t>;
// A text with the instant it was stamped (a registration id, a lane's address).
using StampedText = std::pair<std::string, Instant>;

}  // namespace halvo::p2p
