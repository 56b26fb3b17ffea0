/*
 * Announces the local device to connected peers, asks helpers about contacts, and dials contacts
 * that are not connected. Store reads run on the blocking pool, and the coroutines change the node
 * state only after awaiting the result. What goes out is noted in ctx.state.presence as requests,
 * queries and probes in flight or as deadlines, and later calls consult those notes before they
 * send again. A probe pass with an empty outbox ends in a status question, while one with pending
 * rows dials and falls back to route hints when it has no address or the dial fails.
 */
#include "p2p/presence/presence_round.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/peer_selection.h"
#include "p2p/base/published_tables.h"
#include "p2p/delivery/outbox_due.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/presence/https_fallback.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_probe.h"
#include "p2p/presence/presence_store.h"
#include "p2p/presence/route_query.h"
#include "p2p/presence/route_query_pacing.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

// An open WebRTC data channel to the contact is a live route as well; the presence registry
// holds it while one is open. A poisoned registry counts as no information.
bool has_open_data_channel(NodeContext& ctx, const PeerId& contact) {
  auto registry = ctx.state.published->presence->lock();
  if (!registry)
    return false;
  const auto routes = (*registry)->routes(contact.to_string());
  return routes && routes->routes.contains(kPresenceRouteWebRtc);
}

// The shortest gap between two unforced publish rounds. Idle is tested first, so an idle node
// waits 900 s whether or not it is in the background.
std::chrono::seconds publish_cadence(bool idle, bool backgrounded) {
  if (idle)
    return std::chrono::seconds(900);
  return backgrounded ? std::chrono::seconds(120) : std::chrono::seconds(60);
}

std::vector<std::string> own_routes(const NodeState& state) {
  std::vector<std::string> routes;
  state.presence.advertised_routes.for_each(
      [&](const std::string& route) { routes.push_back(route); });
  return routes;
}

// The map is keyed by request id and holds the peer as its value, so finding a peer takes a scan.
bool announcement_pending_to(const NodeState& state, const PeerId& peer) {
  for (const auto& [id, target] : state.presence.requests_in_flight)
    if (target == peer)
      return true;
  return false;
}

Task<PeerIdSet> verified_contacts(NodeContext& ctx) {
  // The job holds its own copies of the store pointer and the directory, so it does not reach into
  // ctx from the pool thread.
  auto load = [stores = ctx.stores, dir = ctx.profile_dir] {
    return load_verified_contact_peers(stores, dir);
  };
  auto loading = on_blocking_pool(ctx, std::move(load));
  PeerIdSet peers = co_await std::move(loading);
  co_return peers;
}

// Sends a route query about `target` to `helper` and keeps it pending.
bool send_route_query(NodeContext& ctx, const PeerId& helper, const PeerId& target,
                      RouteQueryPurpose purpose) {
  // Without the behaviour nothing is sent and nothing is noted as pending, and false tells the
  // caller not to count this helper or start a deadline.
  auto behaviour = own_behaviour(*ctx.swarm, kRouteQueryMember);
  if (!behaviour)
    return false;
  core::Bytes bytes;
  make_route_query(ctx.local_peer_id, target, ctx.clock.wall_now()).serialize_cbor(bytes);
  const auto id = ctx.swarm->request_response().send_request(*behaviour, helper, std::move(bytes));
  ctx.state.presence.route_queries_in_flight.put(
      id, std::make_unique<PendingRouteQuery>(target, helper, purpose));
  return true;
}

// Connected peers that may be asked about the target, bootstrap nodes first. The order matters
// because callers stop after a few helpers. A bootstrap node that is also a verified contact is
// listed once, among the bootstrap nodes.
std::vector<PeerId> helper_candidates(NodeContext& ctx, const PeerIdSet& verified,
                                      const PeerId& target) {
  std::vector<PeerId> bootstrap;
  std::vector<PeerId> contacts;
  for (const auto& peer : ctx.swarm->connected_peers()) {
    if (peer == ctx.local_peer_id || peer == target)
      continue;
    if (ctx.state.helpers.is_bootstrap(peer))
      bootstrap.push_back(peer);
    else if (verified.contains(peer))
      contacts.push_back(peer);
  }
  bootstrap.insert(bootstrap.end(), contacts.begin(), contacts.end());
  return bootstrap;
}

}  // namespace

Task<void> publish_presence(NodeContext& ctx, bool force) {
  NodeState& state = ctx.state;
  const std::vector<PeerId> connected = ctx.swarm->connected_peers();
  // Returning here leaves published_at as it was, so a round without peers does not delay the next
  // one.
  if (connected.empty())
    co_return;
  auto due_check = has_due_outbox_work(ctx);
  const bool due = co_await std::move(due_check);
  const bool idle = state.idle_round_due(due);
  const Instant now = ctx.clock.monotonic_now();
  // In the foreground and not idle, a round 45 s after the last is skipped, while one at exactly
  // 60 s goes ahead. A forced round ignores the gap, and so does the first one, when published_at
  // is still empty.
  if (!force && state.presence.published_at &&
      now - *state.presence.published_at < publish_cadence(idle, state.backgrounded)) {
    log_trace(kLog, "presence publish skipped by cadence",
              {{"backgrounded", state.backgrounded}, {"background_idle", idle}, {"force", force}});
    co_return;
  }
  // Set before the profile and session checks, so a round that ends at one of them still counts
  // towards the cadence.
  state.presence.published_at = now;
  if (!ctx.profile)
    co_return;
  auto session_copy = ctx.profile->session();
  if (!session_copy || !*session_copy)
    co_return;
  // Shared because both the descriptor job on the pool and the signing in the loop below need the
  // session; it lives until the last holder lets go.
  auto session = std::make_shared<const storage::UnlockedSession>(std::move(**session_copy));
  auto behaviour = own_behaviour(*ctx.swarm, kPresenceMember);
  if (!behaviour)
    co_return;
  auto describe = [stores = ctx.stores, dir = ctx.profile_dir, session, local = ctx.local_peer_id,
                   &clock = ctx.clock] {
    return local_device_descriptor(stores, dir, *session, local, clock);
  };
  auto describing = on_blocking_pool(ctx, std::move(describe));
  const auto descriptor = co_await std::move(describing);
  auto listing = verified_contacts(ctx);
  const PeerIdSet verified = co_await std::move(listing);
  const auto routes = own_routes(state);
  for (const auto& peer : connected) {
    const bool bootstrap = state.helpers.is_bootstrap(peer);
    // Bootstrap nodes are held back by an unanswered announcement or a running cooldown, and force
    // does not lift either. Verified contacts have no such brake, and any other peer gets nothing.
    if (bootstrap) {
      if (announcement_pending_to(state, peer) ||
          !deadline_ready(state.presence.tables.presence_publish_cooldowns, peer, now))
        continue;
    } else if (!verified.contains(peer)) {
      continue;
    }
    // Only a bootstrap node in an idle round gets the 720 s lifetime; a contact gets 90 s even
    // then.
    const auto lifetime = bootstrap && idle ? kIdlePresenceLifetime : kPresenceLifetime;
    // Built anew for each peer, since the lifetime depends on who receives it and the creation
    // time is read at that moment. A failed build skips this peer alone.
    auto built =
        build_presence_announcement(session->public_key, session->signing_key, ctx.local_peer_id,
                                    routes, lifetime, descriptor, ctx.clock.wall_now());
    if (!built)
      continue;
    core::Bytes bytes;
    built->serialize_cbor(bytes);
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer, std::move(bytes));
    // Only bootstrap requests are noted, because announcement_pending_to is asked about no other
    // peers.
    if (bootstrap)
      state.presence.requests_in_flight.insert_or_assign(id, peer);
  }
}

Task<void> publish_presence_on_connection(NodeContext& ctx, const PeerId& peer) {
  if (peer == ctx.local_peer_id || !ctx.profile)
    co_return;
  const auto unlocked = ctx.profile->unlocked();
  if (!unlocked || !*unlocked)
    co_return;
  // A bootstrap node needs no contact lookup. For other peers the store decides, so a connection
  // from a stranger does not set off a round.
  if (!ctx.state.helpers.is_bootstrap(peer)) {
    auto check = [stores = ctx.stores, dir = ctx.profile_dir, peer] {
      return is_verified_contact_peer(stores, dir, peer);
    };
    auto checking = on_blocking_pool(ctx, std::move(check));
    const bool contact = co_await std::move(checking);
    if (!contact)
      co_return;
  }
  // The forced round goes to all eligible connected peers, not just to the one that has connected.
  co_await publish_presence(ctx, true);
}

Task<void> request_route_hints(NodeContext& ctx, const PeerId& target) {
  NodeState& state = ctx.state;
  auto due_check = [stores = ctx.stores, dir = ctx.profile_dir, target, &clock = ctx.clock] {
    return count_outbox_rows_for_contact(stores, dir, target, clock);
  };
  auto counting = on_blocking_pool(ctx, std::move(due_check));
  const bool has_rows = co_await std::move(counting);
  if (target == ctx.local_peer_id)
    co_return;
  auto listing = verified_contacts(ctx);
  const PeerIdSet verified = co_await std::move(listing);
  if (!verified.contains(target))
    co_return;
  // The checks run from left to right, so route_query_cooldown is reached only when no discovery
  // query is pending for the target and the target is ready.
  if (route_query_pending_for(state, target, RouteQueryPurpose::DeliveryDiscovery) ||
      !route_query_target_ready(state, target) || !route_query_cooldown(state, target, has_rows))
    co_return;
  std::size_t sent = 0;
  for (const auto& helper : helper_candidates(ctx, verified, target)) {
    if (sent >= kMaxRouteHintQueries)
      break;
    if (route_query_pending_at(state, helper) || !route_query_helper_ready(state, helper))
      continue;
    // Only a query that went out counts towards the limit, so after a failed send the loop moves
    // on to the next helper.
    if (send_route_query(ctx, helper, target, RouteQueryPurpose::DeliveryDiscovery))
      ++sent;
  }
  if (sent > 0)
    log_debug(kLog, "requested route hints from connected contacts/bootstrap",
              {{"target_peer_id", target.to_string()}, {"helper_count", sent}});
}

Task<bool> request_contact_presence_status(NodeContext& ctx, const PeerId& contact) {
  NodeState& state = ctx.state;
  if (contact == ctx.local_peer_id)
    co_return false;
  auto listing = verified_contacts(ctx);
  const PeerIdSet verified = co_await std::move(listing);
  if (!verified.contains(contact))
    co_return false;
  if (ctx.swarm->is_connected(contact) || has_open_data_channel(ctx, contact))
    co_return false;  // a live route answers the question already
  // A signed presence that lasts more than another 30 s answers it too.
  const auto* cached = state.presence.signed_cache.find(contact);
  // At 12:00:00 a presence that expires at 12:00:20 does not stop the question, but one that
  // expires at 12:01:00 does.
  if (cached != nullptr && cached->expires_at > ctx.clock.wall_now() + std::chrono::seconds(30))
    co_return false;
  if (route_query_pending_for(state, contact))
    co_return false;
  // The spacing is measured on the monotonic clock, which wall clock changes do not move; the
  // expiry above is wall time, so the two must not be mixed.
  const Instant now = ctx.clock.monotonic_now();
  if (!deadline_ready(state.presence.tables.presence_status_query_deadlines, contact, now))
    co_return false;
  for (const auto& helper : helper_candidates(ctx, verified, contact)) {
    if (route_query_pending_at(state, helper) || !route_query_helper_ready(state, helper))
      continue;
    // A failed send ends the attempt before the deadline is set, so a later pass may ask about
    // this contact again at once.
    if (!send_route_query(ctx, helper, contact, RouteQueryPurpose::PresenceStatus))
      co_return false;
    set_deadline(state.presence.tables.presence_status_query_deadlines, contact,
                 now + kPresenceStatusSpacing);
    log_debug(kLog, "requested contact presence status via connected helper",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", contact.to_string()},
               {"purpose", "presence_status"}});
    co_return true;
  }
  // No connected helper can be asked: a helper node's HTTPS endpoint can.
  auto over_https = request_presence_status_over_https(ctx, contact);
  const std::optional<PeerId> asked = co_await std::move(over_https);
  if (!asked)
    co_return false;
  // Here now is still the time read before the HTTPS request, so the spacing runs from the start
  // of the request and not from its answer.
  set_deadline(state.presence.tables.presence_status_query_deadlines, contact,
               now + kPresenceStatusSpacing);
  log_debug(kLog, "requested contact presence status via HTTPS helper",
            {{"helper_peer_id", asked->to_string()},
             {"target_peer_id", contact.to_string()},
             {"purpose", "presence_status"}});
  co_return true;
}

// Pending outbox rows decide the kind of pass. Without them at most one contact is asked about and
// nothing is dialled here; with them up to kMaxProbeDialsPerPass dials go out, to contacts with
// pending rows first.
Task<void> probe_presence(NodeContext& ctx) {
  NodeState& state = ctx.state;
  auto read_pending = [stores = ctx.stores, dir = ctx.profile_dir] {
    return pending_outbox_peers(stores, dir);
  };
  auto reading = on_blocking_pool(ctx, std::move(read_pending));
  const PeerIdSet pending = co_await std::move(reading);
  if (state.backgrounded && pending.empty()) {
    log_trace(kLog, "presence probe skipped: app backgrounded with no pending outbox");
    co_return;
  }
  if (pending.empty() && !state.has_no_work_in_flight()) {
    log_trace(kLog, "presence probe skipped: dial work already in flight",
              {{"pending_presence", state.presence.probes_in_flight.size()}});
    co_return;
  }
  auto read_contacts = [stores = ctx.stores,
                        dir = ctx.profile_dir]() -> std::optional<std::vector<ProbeContact>> {
    // Borrowed inside the job, so the connection is used on the pool thread only. A failed borrow
    // or query gives nullopt, which ends the pass just as an empty contact list does.
    auto storage = storage::borrow_db(stores, dir);
    if (!storage)
      return std::nullopt;
    auto rows = storage::list_verified_contact_routes(*storage);
    if (!rows)
      return std::nullopt;
    std::vector<ProbeContact> out;
    for (auto& row : *rows)
      out.push_back({std::move(row.peer_id), std::move(row.known_multiaddrs)});
    return out;
  };
  auto listing = on_blocking_pool(ctx, std::move(read_contacts));
  auto contacts = co_await std::move(listing);
  if (!contacts || contacts->empty())
    co_return;

  if (pending.empty()) {
    // One presence status question per pass, round-robin over the contacts.
    const std::size_t n = contacts->size();
    // The modulo keeps the cursor valid when the list has become shorter: with 3 contacts and a
    // cursor of 5 the pass starts at index 2, then tries 0 and 1. The list is known not to be
    // empty here, so n is not zero.
    const std::size_t start = state.presence.tables.presence_probe_cursor % n;
    for (std::size_t step = 0; step < n; ++step) {
      const std::size_t index = (start + step) % n;
      auto peer = PeerId::parse((*contacts)[index].peer_id_text);
      if (!peer)
        continue;
      // Moved on before the question, so a contact that needs none has used its turn too. After
      // index 2 of 3 the cursor is 3, and the next pass starts at 3 % 3 = 0.
      state.presence.tables.presence_probe_cursor = index + 1;
      auto asking = request_contact_presence_status(ctx, *peer);
      const bool asked = co_await std::move(asking);
      if (asked)
        break;
    }
    co_return;
  }

  std::size_t dials = 0;
  for (const auto& contact : order_probe_contacts(std::move(*contacts), pending)) {
    if (dials >= kMaxProbeDialsPerPass)
      co_return;
    auto peer = PeerId::parse(contact.peer_id_text);
    if (!peer)
      continue;
    const bool has_pending = pending.contains(*peer);
    // Contacts without pending rows are dialled only in the foreground and while no other work is
    // in flight; pending rows lift both conditions.
    if (!has_pending && (state.backgrounded || !state.has_no_work_in_flight()))
      continue;
    // dials starts at zero in each pass, while probes_in_flight also holds probes from earlier
    // passes. This second bound keeps overlapping passes from adding up.
    if (has_pending && state.presence.probes_in_flight.size() >= kMaxProbeDialsPerPass) {
      log_trace(kLog, "pending-outbox presence probe skipped: presence budget already in flight",
                {{"pending_presence", state.presence.probes_in_flight.size()},
                 {"peer_id", peer->to_string()}});
      co_return;
    }
    if (state.helpers.is_bootstrap(*peer) || ctx.swarm->is_connected(*peer) ||
        state.presence.probes_in_flight.contains(*peer))
      continue;
    std::vector<Multiaddr> known;
    for (const auto& text : contact.known_multiaddrs)
      if (auto addr = Multiaddr::parse(text))
        known.push_back(std::move(*addr));
    // The strand waits for this read, so the state is not changed meanwhile.
    const NodeState* read_state = &state;
    // The lambda is mutable because it moves known out of its own capture, which means that the
    // job can run only once.
    auto build = [read_state, dir = ctx.profile_dir, stores = ctx.stores, p = *peer,
                  known = std::move(known)]() mutable {
      return build_presence_probe_candidates(*read_state, dir, p, std::move(known), stores);
    };
    auto building = on_blocking_pool(ctx, std::move(build));
    auto candidates = co_await std::move(building);
    const auto fresh = cached_presence_circuit_routes(state, *peer);
    // Freshly announced circuits replace the learned ones, and of the learned addresses only the
    // first direct one stays. Candidates D1, C1, D2 with fresh circuits F1, F2 become D1, F1, F2.
    if (!fresh.empty()) {
      std::vector<Multiaddr> with_fresh;
      auto direct =
          std::ranges::find_if(candidates, [](const Multiaddr& a) { return !is_circuit_addr(a); });
      if (direct != candidates.end())
        with_fresh.push_back(*direct);
      with_fresh.insert(with_fresh.end(), fresh.begin(), fresh.end());
      candidates = std::move(with_fresh);
      log_trace(kLog, "presence probe uses fresh signed circuit announcement",
                {{"peer_id", peer->to_string()}});
    }
    // The attempt count is the rotation seed. Raising it after each choice moves the next probe of
    // this peer on to another relay when there are several and the addresses exceed the limit.
    auto& attempts = state.presence.tables.presence_probe_attempts.get_or_insert(*peer);
    candidates = select_probe_addresses(
        candidates, attempts, has_pending ? kProbeAddrsWithPendingOutbox : kProbeAddrsOtherwise);
    ++attempts;
    // With no address to dial, the helpers are asked for routes instead. This does not count as a
    // dial, so the next contact can still use the place.
    if (candidates.empty()) {
      log_trace(kLog, "presence probe skipped: no learned route", {{"peer_id", peer->to_string()}});
      auto hinting = request_route_hints(ctx, *peer);
      co_await std::move(hinting);
      continue;
    }
    auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(*peer, candidates));
    if (dialled) {
      record_dialing_addrs(state, *peer, candidates);
      state.presence.probes_in_flight.insert(*peer);
      // The swarm declined because its condition for dialling this peer was not met, for example
      // because a dial is already under way. That takes up the budget like a dial of our own, but
      // our candidates are not recorded as being dialled.
      ++dials;
    } else if (dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse) {
      state.presence.probes_in_flight.insert(*peer);
      ++dials;
    } else {
      log_debug(kLog, "presence probe dial failed",
                {{"err", dialled.error().display()}, {"peer_id", peer->to_string()}});
      auto hinting = request_route_hints(ctx, *peer);
      co_await std::move(hinting);
    }
  }
}

Task<void> https_presence_fallback(NodeContext& ctx) {
  auto pass = run_https_presence_fallback(ctx);
  co_await std::move(pass);
}

Task<void> enter_deep_sleep(NodeContext& ctx) {
  const std::vector<PeerId> connected = ctx.swarm->connected_peers();
  const auto targets = deep_sleep_close_candidates(connected, ctx.state);
  std::size_t closed = 0;
  for (const auto& peer : targets) {
    // Counted before the disconnect, as the peer may no longer be listed as connected afterwards.
    // The log therefore gives the connected targets, which can be fewer than all targets.
    if (ctx.swarm->is_connected(peer))
      ++closed;
    (void)ctx.swarm->disconnect_peer_id(peer);
  }
  if (!targets.empty())
    log_info(kLog, "deep sleep: node connections closed until the next idle round",
             {{"closed_connections", closed}});
  co_return;
}

}  // namespace halvo::p2p
