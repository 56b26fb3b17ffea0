// What the node's published tables tell of a peer's chat transport right now, for the route
// ladder's mailbox choice: whether a LAN connection is open, and the route state of the peer.
//
// Route states, best first: 5 a direct connection on the local network; 4 another live
// connection or an open data channel; 3 the peer's presence lease is running (it is online and
// drains its mailbox, so an item in transit reaches it soon); 2 its lease ended or it was last
// seen within the last 600 s; 1 seen earlier; 0 nothing known.
//
// Threading: any thread; each table is locked for one read. A poisoned lock reads as empty.
#pragma once

#include <chrono>
#include <cstdint>

#include "address/peer_id.h"
#include "p2p/base/published_tables.h"

namespace halvo::p2p {

inline constexpr std::uint8_t kChatRouteLan = 5;
inline constexpr std::uint8_t kChatRouteLive = 4;
inline constexpr std::uint8_t kChatRouteTransit = 3;
inline constexpr std::uint8_t kChatRouteRecentlySeen = 2;
inline constexpr std::uint8_t kChatRouteSeen = 1;
inline constexpr std::uint8_t kChatRouteUnknown = 0;

// A direct (not relayed) connection to the peer over a private address is open.
[[nodiscard]] bool has_live_lan_route(const NodePublishedTables& tables,
                                      const address::PeerId& peer);

// The peer's route state at `now` (above).
[[nodiscard]] std::uint8_t chat_route_state(const NodePublishedTables& tables,
                                            const address::PeerId& peer,
                                            std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
