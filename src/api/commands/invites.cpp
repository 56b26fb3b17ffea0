/*
 * Builds the user's signed invite text from at most two of the node's listen addresses, the best
 * direct one and the best relayed one. Candidates are compared as pairs and tuples in which the
 * smaller value wins and the address text comes last, so the order of the listed addresses does
 * not change the choice. Relays are ranked with two tables keyed by peer id, one made from stored
 * bootstrap rows and one from the node's current reservations. select_invite_routes ties this
 * together and keeps both the bootstrap ranks and the last invite, so an unchanged state costs no
 * new signature.
 */
#include "api/commands/invites.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "address/multiaddr.h"
#include "api/commands/body_frame.h"
#include "api/commands/kept_reads.h"
#include "core/log.h"
#include "core/time.h"
#include "storage/invites.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

using address::Protocol;

// Listen addresses no other machine can dial.
constexpr std::array<std::string_view, 5> kLocalListenMarks = {
    "/ip4/0.0.0.0/", "/ip4/127.", "/ip6/::/", "/ip6/::1/", "/ip6/fe80:"};

bool private_ip(const address::Component& component) {
  const core::Bytes& v = component.value;
  if (component.protocol == Protocol::Ip4 && v.size() == 4) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, but 32 & 0xF0 is 32. The size checks come first because the bytes are indexed
    // directly.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xF0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  if (component.protocol == Protocol::Ip6 && v.size() == 16) {
    // Dropping the lowest bit accepts both 0xFC and 0xFD as the first byte, which is the unique
    // local range fc00::/7.
    return (v[0] & 0xFE) == 0xFC;
  }
  return false;
}

bool public_component(const address::Component& component) {
  switch (component.protocol) {
    // A DNS name counts as public without being resolved.
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
      return true;
    case Protocol::Ip4: {
      const core::Bytes& v = component.value;
      bool link_local = v.size() == 4 && v[0] == 169 && v[1] == 254;
      return !private_ip(component) && !link_local;
    }
    case Protocol::Ip6:
      return !private_ip(component);
    default:
      return false;
  }
}

int trust_group(std::string_view level) {
  if (level == "user_added" || level == "private_bridge" ||
      level == "learned_from_verified_contact") {
    return 0;
  }
  if (level == "official" || level == "official_seed" || level == "official_updated") {
    return 1;
  }
  // A level not listed above lands in the last group, so a new level name sorts behind the known
  // ones until it is added here.
  return 2;
}

int reservation_rank(std::string_view state) {
  if (state == "active") {
    return 0;
  }
  if (state == "pending") {
    return 1;
  }
  // The gap at 2 is deliberate in the ordering: relay_route_key gives 2 to a relay without any
  // reservation, which therefore beats one whose reservation failed or expired.
  return 3;  // failed or expired
}

// The relay's peer id of a relayed address: the segment between "p2p" and the first
// "p2p-circuit" segment.
std::optional<std::string> relay_peer_of(std::string_view address) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The bound includes the size so that a trailing slash still yields its last, empty segment. The
  // leading slash likewise makes segment 0 empty.
  while (start <= address.size()) {
    std::size_t slash = address.find('/', start);
    std::size_t end = slash == std::string_view::npos ? address.size() : slash;
    segments.push_back(address.substr(start, end - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "p2p-circuit") {
      if (i < 2 || segments[i - 2] != "p2p") {
        return std::nullopt;
      }
      return std::string(segments[i - 1]);
    }
  }
  return std::nullopt;
}

core::Result<std::string> invite_body(CommandContext& context, std::string_view command) {
  auto start = std::chrono::steady_clock::now();
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  auto invite = select_invite_routes(context, session);
  // The time is logged for a failed selection as well as for a successful one, but not when there
  // is no session, since that returns earlier.
  log_timing(command, start, invite.has_value());
  return invite;
}

void answer_invite(CommandContext& context, std::string_view command, shell::Responder& responder) {
  answer_value(
      responder, invite_body(context, command),
      [](codec::JsonWriter& writer, const std::string& text) { writer.write_string(text); });
}

}  // namespace

bool is_local_listen_address(std::string_view text) {
  return std::any_of(kLocalListenMarks.begin(), kLocalListenMarks.end(),
                     [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

int multiaddr_route_class(std::string_view text) {
  auto parsed = address::Multiaddr::parse(text);
  if (!parsed) {
    return 3;
  }
  std::optional<address::Component> ip;
  bool tcp = false;
  for (auto& component : parsed->components()) {
    switch (component.protocol) {
      case Protocol::Ip4:
      case Protocol::Ip6:
        ip = component;
        break;
      case Protocol::Tcp:
        tcp = true;
        break;
      case Protocol::P2pCircuit:
        // Returns at once, so a relayed address is class 4 whatever the relay's own IP and
        // transport are.
        return 4;
      default:
        break;
    }
  }
  if (!tcp) {
    return 2;
  }
  return ip && private_ip(*ip) ? 0 : 1;
}

// Also lower is better, but public addresses come first here, unlike in multiaddr_route_class. A
// public address takes 0 to 3, any other 4 to 7, and text that does not parse gets 8. The text in
// the pair settles ties.
std::pair<int, std::string> multiaddr_reach_class(std::string_view text) {
  auto parsed = address::Multiaddr::parse(text);
  if (!parsed) {
    return {8, std::string(text)};
  }
  bool is_public = false;
  std::optional<std::uint64_t> tcp_port;
  for (const auto& component : parsed->components()) {
    is_public = is_public || public_component(component);
    if (component.protocol == Protocol::Tcp) {
      tcp_port = component.number();
    }
  }
  bool websocket =
      text.find("/tls/ws") != std::string_view::npos || text.find("/wss") != std::string_view::npos;
  int within;
  if (tcp_port && *tcp_port == 443) {
    within = websocket ? 1 : 0;
  } else if (tcp_port) {
    within = 2;
  } else {
    within = 3;
  }
  // Public reach outweighs the port: a public address on TCP 4001 is 0 + 2 = 2, while a private
  // one on TCP 443 without websocket is 4 + 0 = 4.
  return {(is_public ? 0 : 4) + within, std::string(text)};
}

BootstrapRankTable bootstrap_rank_table(const std::vector<storage::BootstrapNodeView>& nodes) {
  BootstrapRankTable table;
  // One peer id may have several rows (added by the user and learned from a catalogue, say).
  // The most recently updated row is the latest word on the node (its trust and its dial
  // counters), so that one ranks the peer, whatever order the rows are listed in; on equal
  // times the row listed first stays. Times are compared as text: every stored time has the
  // one RFC 3339 form, whose text order is time order.
  std::map<std::string, std::string_view, std::less<>> ranked_at;
  for (const auto& node : nodes) {
    // A blocked row is passed over before its time is looked at, so it neither ranks its peer nor
    // displaces another row of the same peer.
    if (node.blocked_at) {
      continue;
    }
    if (auto seen = ranked_at.find(node.peer_id);
        seen != ranked_at.end() && node.updated_at <= seen->second) {
      continue;
    }
    // The stored view points into `nodes`, which the caller keeps alive for the whole loop.
    ranked_at.insert_or_assign(node.peer_id, std::string_view(node.updated_at));
    BootstrapRouteRank rank;
    rank.trust_group = trust_group(node.trust_level);
    if (node.last_seen_at) {
      rank.no_last_seen = false;
      if (auto seen = core::parse_rfc3339(*node.last_seen_at)) {
        // Negated so that a later time sorts first: second 2000 becomes -2000 and comes before
        // -1000. A time that does not parse leaves the default here, though the node still counts
        // as seen.
        rank.negated_last_seen =
            -std::chrono::duration_cast<std::chrono::seconds>(seen->time_since_epoch()).count();
      }
    }
    // Two failures and five successes give -3, which sorts ahead of a node with four of each at 0.
    rank.failures_minus_successes = node.failure_count - node.success_count;
    table.insert_or_assign(node.peer_id, rank);
  }
  return table;
}

ReservationRankTable reservation_rank_table(const std::vector<NodeRelayReservation>& reservations) {
  ReservationRankTable table;
  for (const auto& reservation : reservations) {
    // emplace keeps an existing entry, so when one relay has several reservations, the one listed
    // first decides its rank.
    table.emplace(reservation.relay_peer_id, reservation_rank(reservation.state));
  }
  return table;
}

std::optional<RelayRouteKey> relay_route_key(std::string_view address,
                                             const BootstrapRankTable& bootstrap,
                                             const ReservationRankTable& reservations) {
  std::optional<std::string> relay = relay_peer_of(address);
  if (!relay) {
    return std::nullopt;
  }
  // The value for a relay without a reservation: behind active (0) and pending (1), ahead of
  // failed or expired (3).
  int reservation = 2;
  if (auto found = reservations.find(*relay); found != reservations.end()) {
    reservation = found->second;
  }
  BootstrapRouteRank rank;
  if (auto found = bootstrap.find(*relay); found != bootstrap.end()) {
    rank = found->second;
  }
  // The member order is the ranking order: reservation, trust, whether and when the relay was last
  // seen, dial record, then the two texts as tie-breakers. choose_invite_routes reads the address
  // back by its position, 6, so adding or moving a member means changing that index too.
  return RelayRouteKey{reservation,
                       rank.trust_group,
                       rank.no_last_seen,
                       rank.negated_last_seen,
                       rank.failures_minus_successes,
                       std::move(*relay),
                       std::string(address)};
}

std::vector<std::string> choose_invite_routes(const std::vector<std::string>& listen_addresses,
                                              const BootstrapRankTable& bootstrap,
                                              const ReservationRankTable& reservations) {
  std::optional<std::pair<int, std::string>> direct;
  std::optional<RelayRouteKey> relayed;
  for (const auto& text : listen_addresses) {
    if (!is_local_listen_address(text)) {
      std::pair<int, std::string> candidate{multiaddr_route_class(text), text};
      if (!direct || candidate < *direct) {
        direct = std::move(candidate);
      }
    }
    // Tested apart from the direct choice, so an address that the local marks exclude can still
    // compete as a relayed route. Only relayed addresses that mention TCP are considered.
    if (text.find("/p2p-circuit") != std::string::npos && text.find("/tcp/") != std::string::npos) {
      auto key = relay_route_key(text, bootstrap, reservations);
      if (key && (!relayed || *key < *relayed)) {
        relayed = std::move(key);
      }
    }
  }
  std::vector<std::string> routes;
  // The direct route goes in first. With no usable address the list is empty, and that is not
  // treated as an error here.
  if (direct) {
    routes.push_back(direct->second);
  }
  if (relayed) {
    routes.push_back(std::get<6>(*relayed));
  }
  return routes;
}

namespace {

// The last invite built under this session and database state, with what it was built from: an
// invite is a signature over exactly these, so the same inputs give the same text.
struct BuiltInvite {
  std::string peer_id;
  std::string display_name;
  std::vector<std::string> routes;
  std::string invite;
};

}  // namespace

core::Result<std::string> select_invite_routes(CommandContext& context,
                                               const storage::UnlockedSession& session) {
  return select_invite_routes(context, session, context.port().node());
}

core::Result<std::string> select_invite_routes(CommandContext& context,
                                               const storage::UnlockedSession& session,
                                               const NodeView& node) {
  // The helper nodes' ranks come from their stored rows (each with JSON to parse): kept until
  // the database changes. A failed read ranks none and is not kept.
  auto ranks = read_kept<BootstrapRankTable>(
      context, kInviteBootstrapRanksSlot, [&]() -> core::Result<BootstrapRankTable> {
        HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
        HALVO_TRY_ASSIGN(auto nodes, storage::select_bootstrap_nodes(db));
        return bootstrap_rank_table(nodes);
      });
  if (!ranks) {
    log_debug(kLog, "invite route selector could not read bootstrap nodes",
              {{"err", ranks.error()}});
  }
  // Without a peer id there is nothing to put in the invite, so this fails before any route is
  // chosen.
  if (!node.peer_id) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  auto routes = choose_invite_routes(node.listen_addresses, ranks ? *ranks : BootstrapRankTable{},
                                     reservation_rank_table(node.relay_reservations));
  // The signature again only when what it covers changed (the node's routes, mostly).
  StoreReadCache& cache = context.store_reads();
  // No key means the cache is neither read nor written, and the invite is simply built anew.
  std::optional<StoreReadKey> key = current_store_key(context);
  if (key) {
    // The key alone is not enough for a hit: the node's peer id and routes can change while the
    // database does not, so they are compared as well, together with the display name.
    if (auto built = cache.find<BuiltInvite>("invite_string", *key);
        built && built->peer_id == *node.peer_id && built->display_name == session.display_name &&
        built->routes == routes) {
      return built->invite;
    }
  }
  HALVO_TRY_ASSIGN(auto invite, storage::build_invite_string(
                                    session.signing_key, *node.peer_id, session.public_key,
                                    session.fingerprint, session.display_name, routes));
  if (key) {
    // `routes` is moved only now, after build_invite_string has used it, while `invite` is copied
    // because it is also returned.
    cache.store("invite_string", *std::move(key),
                BuiltInvite{*node.peer_id, session.display_name, std::move(routes), invite});
  }
  return invite;
}

void generate_invite_string(CommandContext& context, const shell::InvokeRequest&,
                            shell::Responder& responder) {
  answer_invite(context, "generate_invite_string", responder);
}

void generate_invite_with_routing(CommandContext& context, const shell::InvokeRequest&,
                                  shell::Responder& responder) {
  answer_invite(context, "generate_invite_with_routing", responder);
}

}  // namespace halvo::api
