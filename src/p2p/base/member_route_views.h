// How each member of a chat is reached right now, for the chat transport view: the live route
// from the route tracker, or, when no channel is open and no real route is live, the best
// stored route of the contact classified as if it were connected.
//
// Runs wherever the command that asks for it runs (not the node task): it reads only the shared
// route tracker (under its lock, for one lookup), the caller's snapshots of the node's connected
// peers and open channels, and the profile database (opened at most once per call).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

// The tracker's route of a peer: its current route, else its last real one, else the none
// placeholder, whose kind is unknown instead of none when the peer is connected. An unparsable
// peer id text or a poisoned tracker gives the placeholder too.
[[nodiscard]] PeerRoute peer_route_summary(SharedPeerRouteTracker& tracker,
                                           std::string_view peer_id_text, bool connected,
                                           const core::Clock& clock);

struct ChatMemberRef {
  std::string peer_id;
  std::string display_name_encrypted;
};

struct PeerStatusView {
  std::string peer_id;
  std::string display_name;  // empty when it does not decrypt
  bool connected = false;
  RouteScope scope = RouteScope::Unknown;
  RouteKind kind = RouteKind::None;

  friend bool operator==(const PeerStatusView&, const PeerStatusView&) = default;
};

struct MemberRouteSources {
  SharedPeerRouteTracker* tracker = nullptr;                         // required
  const std::unordered_set<std::string>* connected_peers = nullptr;  // peer id texts
  std::function<bool(std::string_view peer_id_text)> channel_open;   // may be empty
};

// One view per member, in order. A store error while ranking a member's routes fails the
// whole list with that error.
[[nodiscard]] core::Result<std::vector<PeerStatusView>> chat_member_route_views(
    std::span<const ChatMemberRef> members, const MemberRouteSources& sources,
    const std::filesystem::path& profile_dir, core::ByteView storage_key, const core::Clock& clock);

}  // namespace halvo::p2p
