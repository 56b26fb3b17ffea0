/*
 * Builds one status row per chat member, asking the route tracker first and the stored routes
 * second. The database and its connect policy are loaded when the first member needs them, then
 * reused for the rest of the list. A store error ends the call, whereas a stored route that does
 * not parse is just skipped.
 */
#include "p2p/base/member_route_views.h"

#include <optional>

#include "crypto/storage_crypto.h"
#include "storage/connect_policy.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {

PeerRoute peer_route_summary(SharedPeerRouteTracker& tracker, std::string_view peer_id_text,
                             bool connected, const core::Clock& clock) {
  PeerRoute placeholder = none_route(clock);
  if (connected) {
    placeholder.kind = RouteKind::Unknown;
  }
  auto peer = PeerId::parse(peer_id_text);
  if (!peer) {
    return placeholder;
  }
  auto locked = tracker.lock();
  if (!locked) {
    return placeholder;
  }
  // Returned whatever its kind, without trying the last real route, so the caller has to check the
  // kind itself.
  if (auto current = (*locked)->current_route(*peer)) {
    return *current;
  }
  if (auto last = (*locked)->last_real_route(*peer)) {
    return *last;
  }
  return placeholder;
}

core::Result<std::vector<PeerStatusView>> chat_member_route_views(
    std::span<const ChatMemberRef> members, const MemberRouteSources& sources,
    const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const core::Clock& clock) {
  std::optional<storage::Storage> db;
  std::optional<storage::ConnectPolicy> policy;
  std::vector<PeerStatusView> views;
  views.reserve(members.size());
  for (const auto& member : members) {
    const bool connected_now =
        sources.connected_peers != nullptr && sources.connected_peers->contains(member.peer_id);
    const bool channel_open = sources.channel_open && sources.channel_open(member.peer_id);
    PeerRoute live = peer_route_summary(*sources.tracker, member.peer_id, connected_now, clock);

    // An open channel rules out the stored routes even when the tracker knows no real one; a
    // connection alone does not.
    if (!channel_open && !route_kind_real(live.kind)) {
      // Both are filled together, so `*policy` below is set whenever `db` is.
      if (!db) {
        HALVO_TRY_ASSIGN(auto opened, storage::open_db(profile_dir));
        db.emplace(std::move(opened));
        HALVO_TRY_ASSIGN(policy, storage::get_connect_policy(*db));
      }
      HALVO_TRY_ASSIGN(auto ranked,
                       storage::rank_contact_routes(
                           *db, member.peer_id, storage::connect_policy_lan_only(*policy), clock));
      // The ranking order decides: the first route that parses and has a real kind wins. If none
      // does, `live` keeps the tracker's answer.
      for (const auto& text : ranked) {
        auto addr = Multiaddr::parse(text);
        if (!addr) {
          continue;
        }
        auto stored_route = classify_connection_route(*addr, clock);
        if (route_kind_real(stored_route.kind)) {
          live = std::move(stored_route);
          break;
        }
      }
    }

    auto name = crypto::decrypt_field(storage_key, member.display_name_encrypted);
    // The connected flag comes from the live sources only, so a row may show a stored route's kind
    // and still be not connected.
    views.push_back({member.peer_id, name ? std::move(*name) : std::string(),
                     connected_now || channel_open, live.scope, live.kind});
  }
  return views;
}

}  // namespace halvo::p2p
