/*
 * Keeps three views of the node's reachability in step as listeners come and go: the routes
 * presence advertises, the relay reservations in memory, and their stored rows. A new address adds
 * routes and wakes the outbox; an expired one withdraws them. A reservation becomes active through
 * its listener's address or the relay client's acceptance, and ends in on_listener_closed, which
 * may also cool the base and start a replacement. Reservation changes are made in memory before
 * the row is written, so a failed write is logged and the node carries on with what it holds.
 */
#include "p2p/events/listen_events.h"

#include <string_view>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/published_tables.h"
#include "p2p/base/route_class.h"
#include "p2p/events/relay_health.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/relays/relay_tiers.h"
#include "storage/db.h"
#include "storage/relay_reservations.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::int64_t ms_since(Instant then, Instant now) {
  // The clamp keeps a reversed pair from logging a negative age: then = 5 s and now = 3 s gives 0,
  // while then = 3 s and now = 5 s gives 2000.
  if (now < then)
    return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// The circuit routes through the relay, read on the blocking pool.
Task<std::vector<Multiaddr>> circuit_routes(NodeContext& ctx, const PeerId& relay) {
  // The context is shared by reference with the pool thread, so circuit_addrs_via_relay keeps to
  // the profile directory, local id and clock and stays away from the strand's NodeState; the
  // relay id is copied.
  auto read = [&ctx, relay] { return circuit_addrs_via_relay(ctx, relay); };
  auto reading = on_blocking_pool(ctx, std::move(read));
  std::vector<Multiaddr> routes = co_await std::move(reading);
  co_return routes;
}

// Writes the relay's row; the error text when the write failed (a database that does not open
// is passed over).
Task<std::optional<std::string>> persist_reservation(NodeContext& ctx, const PeerId& relay,
                                                     WallTime reserved_at, WallTime renew_at,
                                                     ReservationStatus status,
                                                     std::optional<std::string> last_error) {
  // Id, times and status become text on the strand, so the pool task owns what it writes. An empty
  // result means either written or not opened; callers hear of a failed upsert alone.
  auto write = [dir = ctx.profile_dir, text = relay.to_string(),
                reserved = core::format_rfc3339(reserved_at),
                renew = core::format_rfc3339(renew_at),
                status_text = std::string(reservation_status_text(status)),
                last_error = std::move(last_error)]() -> std::optional<std::string> {
    auto db = storage::open_db(dir);
    if (!db)
      return std::nullopt;
    auto written =
        storage::upsert_relay_reservation(*db, text, reserved, renew, status_text, last_error);
    if (!written)
      return written.error().message();
    return std::nullopt;
  };
  auto writing = on_blocking_pool(ctx, std::move(write));
  std::optional<std::string> err = co_await std::move(writing);
  co_return err;
}

}  // namespace

std::vector<Multiaddr> circuit_addrs_via_relay(const NodeContext& ctx, const PeerId& relay) {
  return bootstrap_relay_circuit_addrs(ctx.profile_dir, relay, ctx.local_peer_id, ctx.clock);
}

Task<void> on_new_listen_addr(NodeContext& ctx, const libp2p::NewListenAddr& event) {
  NodeState& state = ctx.state;
  const Multiaddr& addr = event.address;
  publish_listen_addr_added(*state.published, addr);
  std::vector<std::string> routes;
  auto add_route = [&routes](std::string text) {
    // A circuit address can come up twice, as the reported address and again among the routes
    // built for its relay; it is advertised once.
    if (std::find(routes.begin(), routes.end(), text) == routes.end())
      routes.push_back(std::move(text));
  };
  if (is_dialable_addr(addr))
    add_route(dial_address_for_peer(addr, ctx.local_peer_id).to_string());
  // One circuit address brings in the node's routes over the relay's stored addresses, not just
  // the one the listener reported.
  if (auto relay = relay_peer_of_circuit_addr(addr)) {
    const auto circuits = co_await circuit_routes(ctx, *relay);
    for (const auto& circuit : circuits)
      add_route(circuit.to_string());
  }
  if (routes.empty()) {
    log_debug(kLog, "listen address hidden by platform transport policy",
              {{"address", addr.to_string()}});
  } else {
    for (auto& route : routes)
      state.presence.advertise_route(route);
    // A new way in (an interface address, a relay's circuit) may be what the waiting rows'
    // recipients need to answer: their parks end.
    co_await reset_outbox_backoff_on_network_change(ctx, "listen_address_gained");
    // Follows the back-off reset, so that the woken peers' rows are no longer parked when they are
    // looked at.
    co_await wake_all_pending_outbox_peers(ctx);
  }

  // Looked up after the awaits, during which the listener may have closed; the pointer is not used
  // past the next one. A listener not tracked for a relay stops here, so the announcement below is
  // made for relay listeners only.
  const RelayListener* listener = state.relays.listener(event.listener);
  if (listener == nullptr)
    co_return;
  if (state.relays.note_listen_addr_active(listener->relay, ctx.clock.wall_now()))
    publish_relay_reservations(state);
  log_info(kLog, "relay reservation lifecycle listen address active",
           {{"relay_peer", listener->relay.to_string()},
            {"listener_id", event.listener},
            {"base_addr", listener->base.to_string()},
            {"base_transport", addr_transport_kind(listener->base)},
            {"base_tier", static_cast<unsigned>(classify_dial_addr(listener->base).tier)},
            {"pending_for_ms", ms_since(listener->started_at, ctx.clock.monotonic_now())},
            {"listen_addr", addr.to_string()}});
  co_await publish_presence(ctx, true);
}

Task<void> on_expired_listen_addr(NodeContext& ctx, const libp2p::ExpiredListenAddr& event) {
  NodeState& state = ctx.state;
  const Multiaddr& addr = event.address;
  publish_listen_addr_removed(*state.published, addr);
  state.presence.withdraw_route(addr.to_string());
  // Both spellings are withdrawn: the address as reported and the one built for the local peer id,
  // which is the form on_new_listen_addr advertises.
  state.presence.withdraw_route(dial_address_for_peer(addr, ctx.local_peer_id).to_string());
  if (auto relay = relay_peer_of_circuit_addr(addr)) {
    const auto circuits = co_await circuit_routes(ctx, *relay);
    for (const auto& circuit : circuits)
      state.presence.withdraw_route(circuit.to_string());
  }
}

Task<void> on_listener_closed(NodeContext& ctx, const libp2p::ListenerClosed& event) {
  NodeState& state = ctx.state;
  // Taking removes the record, so a listener is settled once; listeners not tracked for a relay
  // end here.
  auto taken = state.relays.take_listener(event.listener);
  if (!taken)
    co_return;
  // Held by value because the relay id and the base are read across the awaits that follow.
  const RelayListener listener = std::move(*taken);
  const PeerId& relay = listener.relay;
  {
    const auto circuits = co_await circuit_routes(ctx, relay);
    for (const auto& circuit : circuits)
      state.presence.withdraw_route(circuit.to_string());
  }
  // A close without an error gets the fixed text, which also ends up as the row's last error.
  const std::string reason = event.reason ? event.reason->message() : "listener_closed";
  const WallTime now = ctx.clock.wall_now();
  const ClosedListenerReservation settled =
      state.relays.settle_closed_listener(relay, now, reason, kReservationFailedRetry);
  const std::optional<ReservationStatus> previous = settled.previous;
  const ReservationStatus status = settled.status;
  const WallTime renew_at = settled.renew_at;
  const std::int64_t reserved_for_ms = settled.reserved_for_ms;
  if (previous)
    publish_relay_reservations(state);

  // The base is blamed when a pending reservation ended with an error. A close without an error,
  // or the loss of an active reservation, leaves the base's health and connections alone here.
  if (event.reason && previous == ReservationStatus::Pending) {
    mark_relay_base_unhealthy(state, relay, listener.base, reason);
    // The failed base's connections are closed so that the next attempt starts afresh, except
    // at a realtime bridge this node is registered with: the bridge reaches this node only over
    // such a connection, and a helper that serves no relay (a bridge-only node) fails every
    // reservation.
    const bool bridge_holds_us = state.bridge.registered_or_registering(relay, now);
    if (!bridge_holds_us) {
      for (const auto id : state.relays.connections_on_base(relay, listener.base)) {
        (void)ctx.swarm->close_connection(id);
        state.relays.note_closed(id);
      }
    }
  }

  const auto err = co_await persist_reservation(ctx, relay, now, renew_at, status, reason);
  if (err)
    log_warn(kLog, "persist expired relay reservation failed", {{"err", *err}});
  log_debug(kLog, "relay reservation listener closed",
            {{"relay_peer", relay.to_string()},
             {"reason", reason},
             {"status", reservation_status_text(status)}});
  log_info(kLog, "relay reservation lifecycle listener closed",
           {{"relay_peer", relay.to_string()},
            {"listener_id", event.listener},
            {"base_addr", listener.base.to_string()},
            {"base_transport", addr_transport_kind(listener.base)},
            {"base_tier", static_cast<unsigned>(classify_dial_addr(listener.base).tier)},
            {"reason", reason},
            {"previous_status",
             previous ? reservation_status_text(*previous) : std::string_view("none")},
            {"status", reservation_status_text(status)},
            {"reserved_for_ms", reserved_for_ms},
            {"pending_for_ms", ms_since(listener.started_at, ctx.clock.monotonic_now())},
            {"error", reason},
            {"active_bases", format_addr_list(state, relay)}});

  // A replacement is sought at once for a lost active reservation alone; one that failed while
  // pending has its retry time instead.
  if (previous == ReservationStatus::Active) {
    const bool idle = co_await in_background_idle(ctx);
    // Deferred only when both hold: idle pacing and a shut idle window. Outside idle, or in idle
    // with the window open, maintenance runs now.
    if (idle && !state.idle_window_open()) {
      log_info(kLog, "relay reservation continuity backfill deferred to the next idle round",
               {{"relay_peer", relay.to_string()}});
    } else {
      co_await maintain_relay_reservations(ctx, true, idle);
      log_info(kLog, "relay reservation continuity backfill after active loss",
               {{"relay_peer", relay.to_string()}});
    }
  }
}

Task<void> on_relay_client_event(NodeContext& ctx, const libp2p::RelayClientEvent& event) {
  const auto* accepted = std::get_if<libp2p::RelayClientEvent::ReservationAccepted>(&event.kind);
  if (accepted == nullptr) {
    log_debug(kLog, "relay client event", {{"other", event.debug()}});
    co_return;
  }
  NodeState& state = ctx.state;
  const PeerId& relay = accepted->relay;
  // Copied before the awaits, so the log can still describe the listener if it closes meanwhile.
  const std::optional<std::pair<libp2p::ListenerId, RelayListener>> tracked =
      state.relays.first_listener_through(relay);
  {
    const auto circuits = co_await circuit_routes(ctx, relay);
    for (const auto& circuit : circuits)
      state.presence.advertise_route(circuit.to_string());
  }
  const WallTime now = ctx.clock.wall_now();
  // Each acceptance, first or renewed, starts the count anew: accepted at 12:00:00, due at
  // 12:30:00.
  const WallTime renew_at = now + kReservationRenewAfter;
  // Memory and the published table turn active before the row is written; a failed write leaves a
  // warning and does not undo them.
  state.relays.note_reservation_accepted(relay, now, renew_at);
  publish_relay_reservations(state);
  const auto err = co_await persist_reservation(ctx, relay, now, renew_at,
                                                ReservationStatus::Active, std::nullopt);
  if (err)
    log_warn(kLog, "persist relay reservation failed", {{"err", *err}});
  if (tracked) {
    const RelayListener& listener = tracked->second;
    log_info(kLog, "relay reservation accepted",
             {{"relay_peer_id", relay.to_string()},
              {"listener_id", tracked->first},
              {"base_addr", listener.base.to_string()},
              {"base_transport", addr_transport_kind(listener.base)},
              {"base_tier", static_cast<unsigned>(classify_dial_addr(listener.base).tier)},
              {"pending_for_ms", ms_since(listener.started_at, ctx.clock.monotonic_now())},
              {"renewed", accepted->renewed},
              {"active_bases", format_addr_list(state, relay)}});
  } else {
    log_info(kLog, "relay reservation accepted without tracked listener",
             {{"relay_peer_id", relay.to_string()},
              {"renewed", accepted->renewed},
              {"active_bases", format_addr_list(state, relay)}});
  }
  // Comes last so that the announcement follows the circuit routes advertised above.
  co_await publish_presence(ctx, true);
}

}  // namespace halvo::p2p
