/*
 * Turns the addresses learned for a peer into rows of contact_peer_routes and trims the rows that
 * have gone stale. A writer first ties the peer id to a contact, then brings each address to one
 * canonical text, then inserts or updates the row found by peer id and that text. Because the text
 * is half of the key, two spellings of one address must come out equal here or they would be
 * stored as two routes. PeerRoutes holds a peer parsed once, so that loops over many addresses
 * need not decode it again. Pruning compares LAN endpoints, not texts, and runs after the new rows
 * are written.
 */
#include "storage/contact_routes.h"

#include "storage/contact_routes_internal.h"

#include <algorithm>
#include <set>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

using address::Protocol;

const core::Logger kLog{"halvo::storage::contact_routes"};

bool ip4_private(core::ByteView v) {
  return v.size() == 4 && (v[0] == 10 || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) ||
                           (v[0] == 192 && v[1] == 168) || (v[0] == 169 && v[1] == 254));
}

// The mask drops the lowest bit of the first byte, so both 0xfc and 0xfd match.
bool ip6_private(core::ByteView v) {
  return v.size() == 16 && (v[0] & 0xfe) == 0xfc;
}

// Loopback, unspecified and link-local addresses can never reach another machine.
bool undialable_ip(Protocol protocol, core::ByteView v) {
  if (protocol == Protocol::Ip4 && v.size() == 4) {
    return v[0] == 127 || (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) ||
           (v[0] == 169 && v[1] == 254);
  }
  if (protocol == Protocol::Ip6 && v.size() == 16) {
    const bool zero_prefix = std::all_of(v.begin(), v.begin() + 15, [](auto b) { return b == 0; });
    // Fifteen zero bytes followed by 0 or 1 are "::" and "::1". Link-local is a ten-bit prefix, so
    // the second byte is masked to its top two bits: fe80 to febf match, fec0 does not.
    return (zero_prefix && (v[15] == 0 || v[15] == 1)) || (v[0] == 0xfe && (v[1] & 0xc0) == 0x80);
  }
  // Names, ports, peer ids and other components that are not an IP land here and do not count
  // against an address.
  return false;
}

// Writes one route whose text is already canonical. On a conflict the row keeps its id, creation
// time and counters, while contact_id moves to the contact that owns the peer now. A row with
// source "invite" that is seen by "mdns" becomes "mdns"; a row with source "kad" stays "kad", yet
// its cool-down and last error are still cleared when `unblock` is set. The CASE branches read the
// row as it was before the update.
core::Result<void> insert_or_update_route(Storage& storage, std::string_view contact_id,
                                          std::string_view peer_id, std::string_view multiaddr,
                                          std::string_view source, bool unblock,
                                          std::string_view now) {
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
          "success_count, failure_count, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, "
          "0, ?6, ?6) ON CONFLICT (peer_id, multiaddr) DO UPDATE SET contact_id = "
          "excluded.contact_id, source = CASE WHEN contact_peer_routes.source IN ('invite', "
          "'dial_failure') THEN excluded.source ELSE contact_peer_routes.source END, "
          "blocked_until = CASE WHEN ?7 THEN NULL ELSE contact_peer_routes.blocked_until END, "
          "last_error = CASE WHEN ?7 THEN NULL ELSE contact_peer_routes.last_error END, "
          "updated_at = excluded.updated_at",
          {core::new_uuid_v4(), contact_id, peer_id, multiaddr, source, now,
           std::int64_t{unblock ? 1 : 0}}));
  (void)changed;
  return {};
}

}  // namespace

// The position in kRanked is the rank, so reordering the table changes which routes are dialled
// first.
std::int64_t route_source_rank(std::string_view source) noexcept {
  static constexpr std::string_view kRanked[] = {
      kRouteSourceDialSuccess,  kRouteSourceIdentify,       kRouteSourceMdns,
      kRouteSourceSenderHint,   kRouteSourceSignedPresence, kRouteSourceKad,
      kRouteSourceRelayCircuit, kRouteSourceContactHint};
  for (std::size_t i = 0; i < std::size(kRanked); ++i) {
    if (kRanked[i] == source) {
      return static_cast<std::int64_t>(i);
    }
  }
  // Equal to the number of entries in kRanked, so unlisted sources such as "invite" come after all
  // the listed ones. If the table grows, this number must grow with it, or the new last entry
  // would tie with them.
  return 8;
}

// Binds the address to the peer, then accepts or rejects it as a whole. The acceptance test must
// stay the same as the one in route_facts, because PeerRoutes::canonical_text uses one or the
// other depending on the address.
std::optional<address::Multiaddr> detail::canonical_route(const address::Multiaddr& addr,
                                                          const address::PeerId& peer) {
  address::Multiaddr bound = addr;
  if (const auto last = addr.last_peer_id(); !last || *last != peer) {
    bound = addr.with_peer_id(peer);
  }
  bool has_transport = false;
  for (const auto& component : bound.components()) {
    // One undialable IP anywhere rejects the address, also when it belongs to the relay part of a
    // circuit address.
    if (undialable_ip(component.protocol, component.value)) {
      return std::nullopt;
    }
    has_transport = has_transport || component.protocol == Protocol::Tcp ||
                    component.protocol == Protocol::Udp || component.protocol == Protocol::QuicV1;
  }
  if (!has_transport) {
    return std::nullopt;
  }
  return bound;
}

detail::RouteFacts detail::route_facts(const address::Multiaddr& addr) {
  RouteFacts facts;
  bool undialable = false;
  bool has_transport = false;
  // Read in place: ranking looks at every stored route of a peer, and copying each address's
  // components out cost as much as the walk.
  addr.for_each_component([&](Protocol protocol, core::ByteView value) {
    undialable = undialable || undialable_ip(protocol, value);
    has_transport = has_transport || protocol == Protocol::Tcp || protocol == Protocol::Udp ||
                    protocol == Protocol::QuicV1;
    facts.private_lan = facts.private_lan || (protocol == Protocol::Ip4 && ip4_private(value)) ||
                        (protocol == Protocol::Ip6 && ip6_private(value));
    facts.relayed = facts.relayed || protocol == Protocol::P2pCircuit;
    facts.quic_v1 = facts.quic_v1 || protocol == Protocol::QuicV1;
  });
  facts.canonical = has_transport && !undialable;
  return facts;
}

std::optional<detail::PeerRoutes> detail::PeerRoutes::make(std::string_view peer_id) {
  auto peer = address::PeerId::parse(peer_id);
  if (!peer) {
    return std::nullopt;
  }
  // "/p2p/X" parses exactly when PeerId::parse(X) does and X holds no "/" (which the parser
  // would split at; no peer id alphabet has one).
  const bool suffix_parses = peer_id.find('/') == std::string_view::npos;
  // The suffix keeps the caller's spelling of the peer id. A stored text that spells the same peer
  // differently does not match it and simply goes through the whole parse.
  PeerRoutes routes(std::move(*peer), "/p2p/" + std::string(peer_id), suffix_parses);
  // A bare base58btc multihash that parses is already the canonical text (the codec maps texts
  // without a stray character one to one onto bytes): it need not be encoded again. A CID form
  // is encoded when first needed.
  if (peer_id.front() == '1' || peer_id.starts_with("Qm")) {
    // An empty peer_text_ means "not encoded yet"; canonical_text fills it on first use.
    routes.peer_text_ = std::string(peer_id);
  }
  return routes;
}

// Leaves the parsed address in scratch_, which the next call overwrites, so callers must take what
// they need at once. Although the method is const it changes the object, so one PeerRoutes must
// not be used from two threads at the same time.
bool detail::PeerRoutes::parse_without_own_suffix(std::string_view text) const {
  // The parser splits at every "/" and drops one trailing "/", so a text of the form
  // P + suffix_ with P not ending in "/" parses exactly when P and suffix_ do, to P's components
  // followed by one /p2p component. P empty or "/" parse to no component at all; leave those,
  // and a P ending in "/", to the whole parse.
  if (suffix_parses_ && text.size() > suffix_.size() + 1 && text.ends_with(suffix_) &&
      text[text.size() - suffix_.size() - 1] != '/') {
    text = text.substr(0, text.size() - suffix_.size());
  }
  return address::Multiaddr::parse_into(text, scratch_).has_value();
}

std::optional<detail::RouteFacts> detail::PeerRoutes::facts_of(std::string_view text) const {
  if (!parse_without_own_suffix(text)) {
    return std::nullopt;
  }
  return route_facts(scratch_);
}

std::optional<LanEndpoint> detail::PeerRoutes::lan_endpoint_of(std::string_view text) const {
  // A /p2p component says nothing about the endpoint, so leaving this peer's out changes none.
  if (!parse_without_own_suffix(text)) {
    return std::nullopt;
  }
  return lan_endpoint(scratch_);
}

// Gives the text canonical_route would give, but for an address without any /p2p component it
// joins two texts instead of building a second address. Addresses that already name a peer take
// the general path, since their last peer id has to be compared.
std::optional<std::string> detail::PeerRoutes::canonical_text(std::string_view text) const {
  auto addr = address::Multiaddr::parse(text);
  if (!addr) {
    return std::nullopt;
  }
  if (!addr->contains(Protocol::P2p)) {
    // canonical_route appends this peer's /p2p component: the text is the address's own text
    // followed by that component's, which is "/p2p/" and the peer's canonical text.
    if (!route_facts(*addr).canonical) {
      return std::nullopt;
    }
    if (peer_text_.empty()) {
      peer_text_ = peer_.to_string();
    }
    return addr->to_string() + "/p2p/" + peer_text_;
  }
  auto canonical = canonical_route(*addr, peer_);
  if (!canonical) {
    return std::nullopt;
  }
  return canonical->to_string();
}

// Looks at every IP component and does not exclude circuit addresses, so a relay on a private
// address makes this true while lan_endpoint gives none for the same address.
bool detail::is_private_lan(const address::Multiaddr& addr) {
  for (const auto& component : addr.components()) {
    if ((component.protocol == Protocol::Ip4 && ip4_private(component.value)) ||
        (component.protocol == Protocol::Ip6 && ip6_private(component.value))) {
      return true;
    }
  }
  return false;
}

// Parses the peer id afresh on each call, where PeerRoutes::canonical_text reuses it across a
// list.
std::optional<std::string> normalize_route_multiaddr(std::string_view multiaddr,
                                                     std::string_view peer_id) {
  auto addr = address::Multiaddr::parse(multiaddr);
  auto peer = address::PeerId::parse(peer_id);
  if (!addr || !peer) {
    return std::nullopt;
  }
  auto canonical = detail::canonical_route(*addr, *peer);
  if (!canonical) {
    return std::nullopt;
  }
  return canonical->to_string();
}

bool multiaddr_is_private_lan(std::string_view multiaddr) {
  auto addr = address::Multiaddr::parse(multiaddr);
  return addr && detail::is_private_lan(*addr);
}

std::optional<LanEndpoint> lan_endpoint_of(std::string_view multiaddr) {
  auto addr = address::Multiaddr::parse(multiaddr);
  if (!addr) {
    return std::nullopt;
  }
  return detail::lan_endpoint(*addr);
}

std::optional<LanEndpoint> detail::lan_endpoint(const address::Multiaddr& addr) {
  // In a circuit address the IP and port can be the relay's, so they must not be taken for the
  // peer's own place on the LAN.
  if (addr.contains(Protocol::P2pCircuit)) {
    return std::nullopt;
  }
  std::optional<std::string> host;
  bool is_private = false;
  std::string transport;
  std::uint16_t port = 0;
  for (const auto& component : addr.components()) {
    switch (component.protocol) {
      case Protocol::Ip4:
      case Protocol::Ip6:
        // A later IP component replaces an earlier one, and is_private is set along with it so
        // that the flag describes the host returned.
        host = component.value_text();
        is_private = component.protocol == Protocol::Ip4 ? ip4_private(component.value)
                                                         : ip6_private(component.value);
        break;
      case Protocol::Tcp:
      case Protocol::Udp:
        transport = component.protocol == Protocol::Tcp ? "tcp" : "udp";
        port = static_cast<std::uint16_t>(component.number().value_or(0));
        break;
      case Protocol::QuicV1:
        if (transport == "udp") {
          transport = "quic";
        }
        break;
      default:
        break;
    }
  }
  if (!host || !is_private || transport.empty()) {
    return std::nullopt;
  }
  return LanEndpoint{std::move(*host), std::move(transport), port};
}

// The contact's own peer id is tried first, so a direct match wins over a device listed under
// another account.
core::Result<std::optional<std::string>> contact_id_for_peer(Storage& storage,
                                                             std::string_view peer_id) {
  HALVO_TRY_ASSIGN(
      auto direct,
      detail::query_first_text(storage, "SELECT id FROM contacts WHERE peer_id = ?1", {peer_id}));
  if (direct) {
    return direct;
  }
  // Account devices are tied to a contact through its public key, which serves as the account id.
  // A device whose status is not 'active' finds no contact, and the writers then store nothing for
  // it.
  return detail::query_first_text(
      storage,
      "SELECT contacts.id FROM contacts JOIN account_devices ON account_devices.account_id = "
      "contacts.public_key WHERE account_devices.device_peer_id = ?1 AND account_devices.status "
      "= 'active' LIMIT 1",
      {peer_id});
}

namespace {
// prune_stale_lan_routes with the peer parsed once (`routes`; null when it does not parse).
core::Result<std::int64_t> prune_lan_routes(Storage& storage, std::string_view peer_id,
                                            const detail::PeerRoutes* routes,
                                            std::span<const std::string> current,
                                            const core::Clock& clock);
}  // namespace

core::Result<void> upsert_contact_route(Storage& storage, std::string_view peer_id,
                                        std::span<const std::string> multiaddrs,
                                        std::string_view source, const core::Clock& clock) {
  if (multiaddrs.empty()) {
    return {};
  }
  // Checked before any address is parsed: an unknown peer is a normal case that ends in success
  // without a write.
  HALVO_TRY_ASSIGN(auto contact_id, contact_id_for_peer(storage, peer_id));
  if (!contact_id) {
    return {};
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  // Sources left out here, such as "kad" or "invite", update the row but leave a running cool-down
  // in force.
  const bool unblock = source == kRouteSourceMdns || source == kRouteSourceIdentify ||
                       source == kRouteSourceSenderHint || source == kRouteSourceRelayCircuit;
  // The peer is parsed once for all its addresses; one that does not parse makes no route.
  const auto routes = detail::PeerRoutes::make(peer_id);
  std::vector<std::string> canonical;
  for (const auto& text : multiaddrs) {
    auto route = routes ? routes->canonical_text(text) : std::nullopt;
    // An address without a canonical form is skipped and the rest of the list is still stored.
    if (!route) {
      continue;
    }
    // The row must be written before the text is moved into `canonical` on the next line.
    HALVO_TRY(insert_or_update_route(storage, *contact_id, peer_id, *route, source, unblock, now));
    canonical.push_back(std::move(*route));
  }
  // `canonical` may be empty here if no address was usable. The pruning then finds no moved
  // endpoint but still applies the cap of 8.
  if (source == kRouteSourceMdns || source == kRouteSourceIdentify) {
    HALVO_TRY_ASSIGN(auto pruned, prune_lan_routes(storage, peer_id, routes ? &*routes : nullptr,
                                                   canonical, clock));
    (void)pruned;
  }
  return {};
}

// A peer id that does not parse still prunes: the texts are then read whole by lan_endpoint_of.
core::Result<std::int64_t> prune_stale_lan_routes(Storage& storage, std::string_view peer_id,
                                                  std::span<const std::string> current,
                                                  const core::Clock& clock) {
  const auto routes = detail::PeerRoutes::make(peer_id);
  return prune_lan_routes(storage, peer_id, routes ? &*routes : nullptr, current, clock);
}

namespace {

// Works in two passes. The first deletes rows that a current endpoint proves outdated and collects
// the other LAN rows; the second deletes the collected rows beyond the cap. A failing delete ends
// the call with the error, and the rows removed before it are not reported.
core::Result<std::int64_t> prune_lan_routes(Storage& storage, std::string_view peer_id,
                                            const detail::PeerRoutes* routes,
                                            std::span<const std::string> current,
                                            const core::Clock& clock) {
  // With the peer parsed, a text ending in the peer's own /p2p component is read without
  // decoding that component again (the current texts and the stored rows all do).
  const auto endpoint_of = [routes](std::string_view text) {
    return routes != nullptr ? routes->lan_endpoint_of(text) : lan_endpoint_of(text);
  };
  // Current addresses that are public or relayed add nothing here, so they neither prove a move
  // nor use up a place under the cap.
  std::vector<LanEndpoint> endpoints;
  for (const auto& text : current) {
    if (auto endpoint = endpoint_of(text)) {
      endpoints.push_back(std::move(*endpoint));
    }
  }
  struct Row {
    std::string id, multiaddr, source;
    std::optional<std::string> last_success_at;
    std::string updated_at;
  };
  // All rows are read before the first delete, so no delete runs in the middle of the scan.
  HALVO_TRY_ASSIGN(auto rows, detail::query_rows(
                                  storage,
                                  "SELECT id, multiaddr, source, last_success_at, updated_at FROM "
                                  "contact_peer_routes WHERE peer_id = ?1",
                                  {peer_id}, [](const Statement& s) -> core::Result<Row> {
                                    HALVO_TRY_ASSIGN(auto id, s.column_text(0));
                                    HALVO_TRY_ASSIGN(auto addr, s.column_text(1));
                                    HALVO_TRY_ASSIGN(auto source, s.column_text(2));
                                    HALVO_TRY_ASSIGN(auto success, s.column_optional_text(3));
                                    HALVO_TRY_ASSIGN(auto updated, s.column_text(4));
                                    return Row{std::move(id), std::move(addr), std::move(source),
                                               std::move(success), std::move(updated)};
                                  }));
  std::int64_t removed = 0;
  auto remove = [&](const std::string& id) -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto n,
                     storage.execute("DELETE FROM contact_peer_routes WHERE id = ?1", {id}));
    removed += n;
    return {};
  };
  // These point into `rows`, which must not be changed or resized from here on.
  std::vector<const Row*> candidates;
  for (const auto& row : rows) {
    // Invite and signed-presence routes are exempt from both passes and take no place under the
    // cap.
    if (row.source == kRouteSourceInvite || row.source == kRouteSourceSignedPresence) {
      continue;
    }
    const auto endpoint = endpoint_of(row.multiaddr);
    if (!endpoint || std::find(current.begin(), current.end(), row.multiaddr) != current.end()) {
      continue;
    }
    const bool moved = std::any_of(endpoints.begin(), endpoints.end(), [&](const LanEndpoint& e) {
      return e.host == endpoint->host && e.transport == endpoint->transport &&
             e.port != endpoint->port;
    });
    if (moved) {
      HALVO_TRY(remove(row.id));
    } else {
      candidates.push_back(&row);
    }
  }
  // Three current endpoints leave 5 places. The test for more than 8 is needed because the
  // subtraction is unsigned and would wrap to a huge allowance. Endpoints are not made unique, so
  // one that two current texts share counts twice.
  const std::size_t allowed = endpoints.size() > 8 ? 0 : 8 - endpoints.size();
  if (candidates.size() > allowed) {
    // Read once so that `recent` answers the same for a row throughout the sort; a clock moving
    // between comparisons could give the sort a contradictory order.
    const auto now = clock.wall_now();
    auto recent = [&](const Row* row) {
      if (!row->last_success_at) {
        return false;
      }
      const auto at = core::parse_rfc3339(*row->last_success_at);
      // Strictly less than 24 hours. A missing or unreadable time counts as not recent, and a time
      // ahead of the clock counts as recent.
      return at && now - *at < std::chrono::seconds(86400);
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Row* a, const Row* b) {
      const bool ra = recent(a);
      const bool rb = recent(b);
      if (ra != rb) {
        return ra;
      }
      // The times are compared as text, which is the order in time only while all stamps are
      // written in the same form. Equal stamps keep the order in which the query returned them.
      return a->updated_at > b->updated_at;
    });
    // The best rows are now in front. With 5 places and 7 candidates, the ones at index 5 and 6
    // are deleted.
    for (std::size_t i = allowed; i < candidates.size(); ++i) {
      HALVO_TRY(remove(candidates[i]->id));
    }
  }
  if (removed > 0) {
    core::log_debug(kLog, "pruned stale LAN routes", {{"peer_id", peer_id}, {"removed", removed}});
  }
  return removed;
}

}  // namespace

core::Result<std::int64_t> prune_stale_lan_routes_for(Storage& storage, std::string_view peer_id,
                                                      std::span<const std::string> multiaddrs,
                                                      const core::Clock& clock) {
  // A peer that does not parse normalises no address: nothing to prune by.
  const auto routes = detail::PeerRoutes::make(peer_id);
  if (!routes) {
    return 0;
  }
  std::vector<std::string> canonical;
  for (const auto& text : multiaddrs) {
    if (auto route = routes->canonical_text(text)) {
      canonical.push_back(std::move(*route));
    }
  }
  // Stopping here matters: an empty list passed on would still enforce the cap and could delete
  // routes although nothing was learned.
  if (canonical.empty()) {
    return 0;
  }
  return prune_lan_routes(storage, peer_id, &*routes, canonical, clock);
}

// Unlike upsert_contact_route, an existing row takes the source "signed_presence" whatever it had
// before, even "dial_success". That also shields the row from LAN pruning, and later upserts leave
// the source as it is. The two times are neither parsed nor compared, so the values of the last
// call stand.
core::Result<void> store_signed_presence_routes(Storage& storage, std::string_view peer_id,
                                                std::span<const std::string> multiaddrs,
                                                std::string_view signed_at,
                                                std::string_view expires_at,
                                                const core::Clock& clock) {
  if (multiaddrs.empty()) {
    return {};
  }
  HALVO_TRY_ASSIGN(auto contact_id, contact_id_for_peer(storage, peer_id));
  if (!contact_id) {
    return {};
  }
  // One stamp serves the whole list: rows of the same announcement share their received and
  // updated times.
  const std::string now = core::format_rfc3339(clock.wall_now());
  for (const auto& text : multiaddrs) {
    auto route = normalize_route_multiaddr(text, peer_id);
    if (!route) {
      continue;
    }
    HALVO_TRY_ASSIGN(
        auto changed,
        storage.execute(
            "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
            "success_count, failure_count, created_at, updated_at, signed_at, expires_at, "
            "received_at) VALUES (?1, ?2, ?3, ?4, 'signed_presence', 0, 0, ?5, ?5, ?6, ?7, ?5) "
            "ON CONFLICT (peer_id, multiaddr) DO UPDATE SET contact_id = excluded.contact_id, "
            "source = 'signed_presence', signed_at = excluded.signed_at, expires_at = "
            "excluded.expires_at, received_at = excluded.received_at, updated_at = "
            "excluded.updated_at",
            {core::new_uuid_v4(), *contact_id, peer_id, *route, now, signed_at, expires_at}));
    (void)changed;
  }
  return {};
}

core::Result<void> replace_invite_routes(Storage& storage, std::string_view peer_id,
                                         std::span<const std::string> multiaddrs,
                                         const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto contact_id, contact_id_for_peer(storage, peer_id));
  if (!contact_id) {
    return {};
  }
  // The set drops addresses that become equal once canonical. It stays empty when the list is
  // empty or nothing in it is usable, and then every stored invite route of the peer is deleted
  // below.
  std::set<std::string> wanted;
  for (const auto& text : multiaddrs) {
    if (auto route = normalize_route_multiaddr(text, peer_id)) {
      wanted.insert(std::move(*route));
    }
  }
  HALVO_TRY_ASSIGN(auto stored,
                   detail::query_rows(storage,
                                      "SELECT multiaddr FROM contact_peer_routes WHERE "
                                      "peer_id = ?1 AND source = 'invite'",
                                      {peer_id}, detail::text_at_0));
  for (const auto& text : stored) {
    if (!wanted.contains(text)) {
      // The source is part of the condition, so a route that has since been learned in another way
      // survives its removal from the invite.
      HALVO_TRY_ASSIGN(auto n, storage.execute("DELETE FROM contact_peer_routes WHERE peer_id = ?1 "
                                               "AND multiaddr = ?2 AND source = 'invite'",
                                               {peer_id, text}));
      (void)n;
    }
  }
  const std::vector<std::string> ordered(wanted.begin(), wanted.end());
  // A listed route already known from a real source keeps that source; only an "invite" or
  // "dial_failure" row ends up as "invite".
  HALVO_TRY(upsert_contact_route(storage, peer_id, ordered, kRouteSourceInvite, clock));
  const std::string now = core::format_rfc3339(clock.wall_now());
  // A separate update is needed because the upsert does not lift a cool-down for the source
  // "invite". It must follow the upsert so that each listed row exists.
  for (const auto& text : ordered) {
    HALVO_TRY_ASSIGN(auto n,
                     storage.execute("UPDATE contact_peer_routes SET blocked_until = NULL, "
                                     "last_error = NULL, updated_at = ?3 WHERE peer_id = ?1 "
                                     "AND multiaddr = ?2",
                                     {peer_id, text, now}));
    (void)n;
  }
  return {};
}

core::Result<std::int64_t> purge_unusable_contact_routes(Storage& storage) {
  // The per-open maintenance with the standard normaliser.
  return storage.dedupe_contact_routes();
}

}  // namespace halvo::storage
