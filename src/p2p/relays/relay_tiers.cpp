/*
 * Ranks and reports a relay's live connections by the dial tier of their remote address, where a
 * lower number is better. The reservation code uses it to compare a base with the connections
 * already open and to close the worse ones. The tables it reads belong to NodeState; closing also
 * removes entries from the connection table, and the other functions only read.
 */
#include "p2p/relays/relay_tiers.h"

#include <vector>

#include "core/log.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using address::Protocol;

std::string join(const std::vector<std::string>& items) {
  if (items.empty())
    return "none";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty())
      out += " | ";
    out += item;
  }
  return out;
}

std::string kind_and_tier(const Multiaddr& base) {
  std::string out(addr_transport_kind(base));
  out += "#tier";
  out += std::to_string(classify_dial_addr(base).tier);
  return out;
}

// The first TCP component decides, and later ones are not looked at. A TLS WebSocket address on
// port 8443 gives false, as does one without a TCP part.
bool tls_websocket_on_443(const Multiaddr& addr) {
  if (!is_wss_addr(addr))
    return false;
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Tcp)
      return c.number() == 443;
  }
  return false;
}

}  // namespace

std::optional<std::uint8_t> best_relay_connection_tier(const NodeState& state,
                                                       const PeerId& relay) {
  std::optional<std::uint8_t> best;
  for (const auto& [id, conn] : state.relays.connections) {
    if (conn.peer != relay)
      continue;
    // A connection whose remote address yields no base has no tier and is passed over, so a relay
    // can be connected and still give no result.
    const auto base = addr_without_peer_suffix(conn.remote);
    if (!base)
      continue;
    const auto tier = classify_dial_addr(*base).tier;
    if (!best || tier < *best)
      best = tier;
  }
  return best;
}

bool close_lower_tier_relay_connections(NodeState& state,
                                        const std::function<void(libp2p::ConnectionId)>& close,
                                        const PeerId& relay, const Multiaddr& base) {
  const auto tier = classify_dial_addr(base).tier;
  // Ids are gathered first and erased afterwards, so the table does not change while the loop
  // walks it.
  std::vector<libp2p::ConnectionId> worse;
  for (const auto& [id, conn] : state.relays.connections) {
    if (conn.peer != relay)
      continue;
    const auto conn_base = addr_without_peer_suffix(conn.remote);
    // Strictly worse only. For a base of tier 2, a connection at tier 3 is closed while those at
    // tiers 1 and 2 stay, including one over the base itself. Connections without a usable base
    // are left open.
    if (conn_base && classify_dial_addr(*conn_base).tier > tier)
      worse.push_back(id);
  }
  for (const auto id : worse) {
    // The entry is dropped together with the close request instead of waiting for the close to be
    // reported. Later tier checks and address lists therefore no longer count a connection that is
    // on its way out.
    close(id);
    state.relays.connections.erase(id);
  }
  if (worse.empty())
    return false;
  log_info(kLog, "closed lower-tier relay connections before reservation",
           {{"relay_peer", relay.to_string()},
            {"base_addr", base.to_string()},
            {"base_transport", addr_transport_kind(base)},
            {"base_tier", static_cast<unsigned>(tier)},
            {"closed_connections", worse.size()}});
  return true;
}

std::string format_addr_list(const NodeState& state, const PeerId& relay) {
  std::vector<std::string> items;
  for (const auto& [id, conn] : state.relays.connections) {
    if (conn.peer != relay)
      continue;
    const auto base = addr_without_peer_suffix(conn.remote);
    if (!base)
      continue;
    // Built from the same table that closing trims, so a list made after a close shows only what
    // remains.
    items.push_back(kind_and_tier(*base) + ":" + base->to_string());
  }
  return join(items);
}

std::string describe_pending_reservation_attempts(const NodeState& state, const PeerId& relay) {
  const Instant now = state.clock().monotonic_now();
  std::vector<std::string> items;
  for (const auto& [id, listener] : state.relays.listeners) {
    if (listener.relay != relay)
      continue;
    // An age is never shown as negative: a start at or after the current time reads as 0 ms.
    const auto age =
        now > listener.started_at
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - listener.started_at)
            : std::chrono::milliseconds(0);
    items.push_back("ListenerId(" + std::to_string(id) + ")@" + kind_and_tier(listener.base) + ":" +
                    (listener.fresh_connection ? "fresh_connection" : "maintenance") + ":" +
                    std::to_string(age.count()) + "ms");
  }
  return join(items);
}

bool peer_has_chttp_endpoint(const NodeState& state, const PeerId& peer) {
  // A peer with no learned addresses has no entry, which answers the same as having no matching
  // address.
  const auto* addrs = state.peer_dial_addrs.find(peer);
  if (addrs == nullptr)
    return false;
  bool found = false;
  // The visit does not stop early; once found is true, the short circuit spares the remaining
  // addresses the check.
  addrs->for_each([&](const Multiaddr& addr) { found = found || tls_websocket_on_443(addr); });
  return found;
}

}  // namespace halvo::p2p
