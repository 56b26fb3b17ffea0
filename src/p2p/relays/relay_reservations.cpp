/*
 * Decides which relays to reserve on, and over which address, by moving each candidate from dial
 * to connection to circuit listen. An upkeep round collects and sorts candidates, then dials a
 * missing base or listens on one already connected. A dial leaves no reservation record; the
 * listen comes later through reserve_on_fresh_connection, once the connection is up. Both paths
 * share the connection, listener and reservation tables in NodeState, and both close worse
 * connections before they listen. The functions take no lock and rely on running on the node
 * strand.
 */
#include "p2p/relays/relay_reservations.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "p2p/base/published_tables.h"
#include "p2p/relays/relay_tiers.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

constexpr std::size_t kLoggedCandidates = 8;

// Pending counts as live so that a slot already asked for uses up budget before the relay has
// answered.
bool is_live(ReservationStatus status) {
  return status == ReservationStatus::Pending || status == ReservationStatus::Active;
}

// The pending count is added to the caller's variable, not reset, so the caller has to start it at
// zero.
std::size_t live_count(const NodeState& state, std::size_t* pending = nullptr) {
  std::size_t live = 0;
  for (const auto& [relay, record] : state.relays.reservations) {
    if (is_live(record.status))
      ++live;
    if (pending != nullptr && record.status == ReservationStatus::Pending)
      ++*pending;
  }
  return live;
}

unsigned tier_of(const Multiaddr& addr) {
  return classify_dial_addr(addr).tier;
}

// Listens on the candidate's circuit address; records the listener and a pending record.
address::Expected<libp2p::ListenerId> start_circuit_listen(NodeState& state,
                                                           const RelaySwarmOps& ops,
                                                           const PeerId& relay,
                                                           const Multiaddr& base, bool fresh) {
  // A failed listen returns before any table is touched, which leaves it to the caller to record
  // the failure or not.
  auto listening = ops.listen(circuit_listen_addr(base, relay));
  if (!listening)
    return listening;
  const WallTime now = state.clock().wall_now();
  (void)state.relays.listeners.insert_or_assign(
      *listening, RelayListener{relay, base, state.clock().monotonic_now(), fresh});
  // Any earlier record of the relay, such as a failed one, is overwritten in place. Its times are
  // wall-clock times, while the listener's start is monotonic because it is used to measure an
  // age.
  auto& record = state.relays.reservations.get_or_insert(relay);
  record.status = ReservationStatus::Pending;
  record.reserved_at = now;
  record.renew_at = now + kPendingReservationRenewAt;
  record.last_error.reset();
  // Published last, so readers get the record with its new status, times and cleared error
  // together.
  publish_relay_reservations(state);
  return listening;
}

}  // namespace

// With one live reservation, a forced or non-idle round may start 3 - 1 = 2 attempts and an
// unforced idle round 1. Comparing before subtracting matters because the type is unsigned: a live
// count of 4 would otherwise wrap to a huge budget instead of giving 0.
std::size_t relay_attempt_budget(std::size_t live, bool force, bool background_idle) noexcept {
  if (force || !background_idle)
    return live >= kMaxLiveReservations ? 0 : kMaxLiveReservations - live;
  return live < kMaxLiveReservations ? 1 : 0;
}

std::vector<RelayCandidate> collect_relay_candidates(
    const NodeState& state, const std::vector<BootstrapDialTarget>& stored) {
  std::vector<RelayCandidate> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const PeerId& relay, const Multiaddr& base, RelayOrigin origin) {
    // These filters apply to all three sources, so even a relay with a live connection is left out
    // while it cools down. They also hold in a forced round, since force is not known here.
    if (state.helpers.is_untrusted(relay) || state.relay_peer_cooldown_remaining(relay) ||
        state.addr_backoff_deadline(relay, base))
      return;
    // The first source to name a (relay, base) pair keeps it. The sources are added in order of
    // origin, so a base known from an identified relay and also stored on disk stays an
    // IdentifiedRelay and sorts early.
    if (seen.insert(relay.to_string() + " " + base.to_string()).second)
      out.push_back(RelayCandidate{base, relay, origin});
  };
  // Learned bases count only while the relay also has an entry in handles.
  for (const auto& [relay, bases] : state.relays.base_addrs) {
    if (!state.relays.handles.contains(relay))
      continue;
    for (const auto& base : bases)
      add(relay, base, RelayOrigin::IdentifiedRelay);
  }
  for (const auto& [id, conn] : state.relays.connections) {
    if (auto base = addr_without_peer_suffix(conn.remote))
      add(conn.peer, *base, RelayOrigin::LiveConnection);
  }
  for (const auto& target : stored)
    add(target.peer, target.addr, RelayOrigin::StoredNode);
  // Origin outweighs tier: an identified relay at tier 3 comes before a stored node at tier 1.
  // Among equals the stable sort keeps the order in which they were added.
  std::ranges::stable_sort(out, [](const RelayCandidate& a, const RelayCandidate& b) {
    if (a.origin != b.origin)
      return a.origin < b.origin;
    return classify_dial_addr(a.base) < classify_dial_addr(b.base);
  });
  return out;
}

std::string relay_candidate_label(const RelayCandidate& candidate) {
  std::string out = candidate.relay.to_string();
  out += '@';
  out += addr_transport_kind(candidate.base);
  out += "#tier";
  out += std::to_string(tier_of(candidate.base));
  out += ':';
  out += candidate.base.to_string();
  return out;
}

std::string describe_relay_candidates(const std::vector<RelayCandidate>& candidates) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size() && i < kLoggedCandidates; ++i) {
    if (!out.empty())
      out += " | ";
    out += relay_candidate_label(candidates[i]);
  }
  return out;
}

Multiaddr circuit_listen_addr(const Multiaddr& base, const PeerId& relay) {
  return base.with_peer_id(relay).with(address::Component{address::Protocol::P2pCircuit, {}});
}

bool dial_relay_base(NodeState& state, const RelaySwarmOps& ops, const PeerId& relay,
                     const Multiaddr& base) {
  const Instant now = state.clock().monotonic_now();
  // A returned value is the time left on a lease someone already holds; no value means the lease
  // was just taken for 20 s. It is taken before the dial and not given back below, so a dial that
  // fails at once still keeps this base from being dialled again until the lease ends.
  if (const auto lease =
          state.relays.claim_dial_lease(relay, base, now, now + kRelayBaseDialLease)) {
    log_debug(
        kLog, "relay base dial skipped: attempt lease active",
        {{"relay_peer", relay.to_string()},
         {"base_addr", base.to_string()},
         {"base_transport", addr_transport_kind(base)},
         {"base_tier", tier_of(base)},
         {"lease_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*lease).count()}});
    return false;
  }
  const Multiaddr address = base.with_peer_id(relay);
  auto started =
      ops.dial(libp2p::DialOpts::to_peer(relay, {address}, libp2p::PeerCondition::Always));
  // An error saying the peer condition was not met is treated as a dial already under way, so it
  // counts as success.
  if (started || started.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse)
    return true;
  log_debug(kLog, "preferred relay base dial failed",
            {{"err", started.error().display()},
             {"relay_peer", relay.to_string()},
             {"address", address.to_string()}});
  return false;
}

std::size_t run_relay_reservation_round(NodeState& state, const RelaySwarmOps& ops,
                                        const std::vector<BootstrapDialTarget>& stored, bool force,
                                        bool background_idle) {
  std::size_t pending = 0;
  const std::size_t live = live_count(state, &pending);
  // Stops an unforced round at three live reservations; a forced one goes on to the budget, which
  // is 0 at that point too.
  if (!force && live > kMaxLiveReservations - 1)
    return 0;
  const std::size_t budget = relay_attempt_budget(live, force, background_idle);
  if (budget == 0)
    return 0;

  const auto candidates = collect_relay_candidates(state, stored);
  if (!candidates.empty()) {
    log_debug(kLog, "relay reservation candidate set",
              {{"force", force},
               {"background_idle", background_idle},
               {"active_reservations", live},
               {"pending_reservations", pending},
               {"attempt_budget", budget},
               {"candidate_count", candidates.size()},
               {"candidates", describe_relay_candidates(candidates)}});
  }

  std::size_t attempts = 0;
  // Read once, so that all candidates are held against the same moment.
  const WallTime wall_now = state.clock().wall_now();
  for (const auto& candidate : candidates) {
    if (attempts >= budget)
      break;
    const PeerId& relay = candidate.relay;
    const Multiaddr& base = candidate.base;
    // One relay can appear with several bases. Once a listen has started on the first, its record
    // is Pending and the relay's other bases are skipped here, even when forced. A mere dial
    // writes no record, so a second base of that relay may still be dialled in the same round and
    // use budget.
    if (const auto* record = state.relays.reservations.find(relay)) {
      if (is_live(record->status))
        continue;
      // Force overrides the waiting time of a failed reservation but not a live record.
      if (!force && wall_now < record->renew_at)
        continue;
    }
    // Being connected to the relay is not enough: the connection has to run over this very base,
    // or the base is dialled first.
    bool connected_over_base = false;
    for (const auto& [id, conn] : state.relays.connections) {
      const auto conn_base = addr_without_peer_suffix(conn.remote);
      if (conn.peer == relay && conn_base && addrs_equivalent(*conn_base, base)) {
        connected_over_base = true;
        break;
      }
    }
    // A started dial spends budget although nothing is reserved yet. With a budget of 1, the round
    // ends after one such dial. A dial refused by its lease costs nothing, and the next candidate
    // gets its turn.
    if (!connected_over_base) {
      if (!dial_relay_base(state, ops, relay, base))
        continue;
      // A routine step of every start with unreachable helper hosts: kept out of the info log.
      log_debug(kLog, "relay reservation deferred until relay base connection is established",
                {{"relay_peer", relay.to_string()},
                 {"base_addr", base.to_string()},
                 {"base_transport", addr_transport_kind(base)},
                 {"base_tier", tier_of(base)},
                 {"active_bases", format_addr_list(state, relay)}});
      ++attempts;
      continue;
    }
    // When worse connections had to be closed, no listen starts in this round. The base is dialled
    // again and the reservation is left to the fresh connection or a later round.
    if (close_lower_tier_relay_connections(state, ops.close, relay, base)) {
      if (dial_relay_base(state, ops, relay, base))
        ++attempts;
      continue;
    }
    auto listening = start_circuit_listen(state, ops, relay, base, false);
    if (!listening) {
      log_warn(kLog, "circuit listen_on failed",
               {{"relay_peer", relay.to_string()}, {"err", listening.error().message()}});
      // The failed relay waits 90 s. Since renew_at now lies after wall_now, its other bases are
      // skipped in this unforced round too, while a forced round tries them at once. The attempt
      // is not counted, so the budget passes to the next candidate.
      auto& record = state.relays.reservations.get_or_insert(relay);
      record.status = ReservationStatus::Failed;
      record.reserved_at = wall_now;
      record.renew_at = wall_now + kFailedListenRetry;
      record.last_error = listening.error().message();
      publish_relay_reservations(state);
      continue;
    }
    log_debug(kLog, "relay reservation attempt started",
              {{"relay_peer", relay.to_string()}, {"base_addr", base.to_string()}});
    log_info(kLog, "relay reservation lifecycle attempt",
             {{"relay_peer", relay.to_string()},
              {"listener_id", *listening},
              {"base_addr", base.to_string()},
              {"base_transport", addr_transport_kind(base)},
              {"base_tier", tier_of(base)},
              {"active_bases", format_addr_list(state, relay)}});
    ++attempts;
  }
  return attempts;
}

void reserve_on_fresh_connection(NodeState& state, const RelaySwarmOps& ops, const PeerId& relay,
                                 const Multiaddr& base) {
  const unsigned tier = tier_of(base);
  const std::string relay_text = relay.to_string();
  const std::string base_text = base.to_string();
  const std::string_view kind = addr_transport_kind(base);
  if (state.helpers.is_untrusted(relay))
    return;  // a stored node of a trust level that holds no helper role
  // Until the relay's own addresses are known, only tiers up to 2 reserve at once; a connection at
  // tier 3 waits, since a better base may still be learned.
  if (!state.relays.base_addrs.contains(relay) && tier > 2) {
    log_info(kLog,
             "relay reservation on fresh off-443 connection deferred until identify addresses "
             "arrive",
             {{"relay_peer", relay_text},
              {"base_addr", base_text},
              {"base_transport", kind},
              {"base_tier", tier}});
    return;
  }
  // The new connection may itself be among those counted, so only a strictly better tier blocks
  // it: best 1 against tier 2 skips, best 2 against tier 2 goes on.
  const auto best = best_relay_connection_tier(state, relay);
  if (state.addr_backoff_deadline(relay, base) || (best && *best < tier)) {
    log_info(kLog, "relay reservation on fresh connection skipped for lower-tier base",
             {{"relay_peer", relay_text},
              {"base_addr", base_text},
              {"base_transport", kind},
              {"base_tier", tier},
              {"best_live_tier", best ? std::to_string(*best) : std::string("none")}});
    return;
  }
  // Returns even though this connection is good enough, so the closes can be handled before a
  // circuit is requested.
  if (close_lower_tier_relay_connections(state, ops.close, relay, base)) {
    log_info(kLog,
             "relay reservation on fresh connection deferred until lower-tier close is processed",
             {{"relay_peer", relay_text},
              {"base_addr", base_text},
              {"base_transport", kind},
              {"base_tier", tier}});
    return;
  }
  // An active reservation needs no second listen. A pending one is joined by another listener only
  // if this base beats those already listening; the cap is not checked then, as the relay already
  // counts as live. A relay with no record or one that is not live needs a free slot, and its
  // retry time is not consulted.
  bool listen = false;
  const auto* record = state.relays.reservations.find(relay);
  if (record != nullptr && record->status == ReservationStatus::Active)
    listen = false;
  else if (record != nullptr && record->status == ReservationStatus::Pending)
    listen = !state.has_equal_or_better_relay_listener(relay, base);
  else
    listen = live_count(state) < kMaxLiveReservations;
  if (!listen)
    return;
  // Marked as fresh to tell it apart from maintenance listens in the logs. A failure here is only
  // logged: no failed record is written, so the next round need not wait 90 s.
  auto listening = start_circuit_listen(state, ops, relay, base, true);
  if (!listening) {
    log_warn(kLog, "fresh-connection circuit listen_on failed",
             {{"relay_peer", relay_text}, {"err", listening.error().message()}});
    return;
  }
  log_info(kLog, "relay reservation on fresh connection (immediate)",
           {{"relay_peer", relay_text},
            {"listener_id", *listening},
            {"base_addr", base_text},
            {"base_transport", kind},
            {"base_tier", tier}});
}

void drop_refused_circuit_route(NodeState& state, const PeerId& peer, const Multiaddr& route,
                                std::string_view error) {
  if (!is_circuit_addr(route))
    return;
  // A plain, case-sensitive substring search, so the denial name may stand anywhere in the debug
  // text. Other errors, such as a timeout, leave the route in place.
  const bool refused = std::ranges::any_of(
      kRelayDenialNames, [&](std::string_view name) { return error.find(name) != error.npos; });
  if (!refused)
    return;
  if (state.presence.drop_circuit_route(peer, route) > 0) {
    log_debug(kLog, "invalidated signed presence circuit route",
              {{"peer_id", peer.to_string()}, {"route", route.to_string()}, {"error", error}});
  }
}

}  // namespace halvo::p2p
