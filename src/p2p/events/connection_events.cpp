#include "p2p/events/connection_events.h"

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/time.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/published_tables.h"
#include "p2p/base/route_class.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/devices/nearby_sync.h"
#include "p2p/dispatch/direct_message_commands.h"
#include "p2p/events/relay_health.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/handlers/profile_exchange.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/ui_events.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/bootstrap_lanes.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/relays/relay_tiers.h"
#include "p2p/relays/way_out_return.h"
#include "storage/contact_rebinding.h"
#include "storage/contact_routes.h"
#include "storage/db.h"
#include "storage/route_ranking.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::string connected_key(const PeerId& peer) {
  return "libp2p:" + peer.to_string();
}

std::int64_t ms_since(Instant then, Instant now) {
  if (now < then)
    return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// What the blocking pool did for an established connection.
struct SeenOutcome {
  std::optional<std::string> last_seen_err;
};

// The contact's last-seen time and, for a dialled address, its dial success and learned route,
// all on one connection borrowed from the node's store pool. Only a peer that belongs to a
// contact (as its peer or one of its active devices) has anything stored here: one read settles
// that first, so a stranger's connection, such as each of an attacker's fresh identities, takes
// no write lock, writes nothing and, with a pooled connection idle, opens no database.
SeenOutcome store_connection_seen(storage::StorePool* stores, const std::filesystem::path& dir,
                                  const PeerId& peer, const std::optional<Multiaddr>& dialled,
                                  const core::Clock& clock) {
  SeenOutcome out;
  auto db = storage::borrow_db(stores, dir);
  if (!db)
    return out;
  const std::string text = peer.to_string();
  auto contact = storage::contact_id_for_peer(*db, text);
  if (!contact) {
    out.last_seen_err = contact.error().message();
    return out;
  }
  if (!*contact)
    return out;
  auto touched =
      storage::touch_contact_last_seen(*db, text, core::format_rfc3339(clock.wall_now()));
  if (!touched)
    out.last_seen_err = touched.error().message();
  if (dialled) {
    core::log_if_failed(kLog, "record_route_dial_success",
                        storage::record_route_dial_success(*db, text, dialled->to_string(), clock));
    persist_learned_routes(*db, peer, {*dialled}, "dial_success", clock);
  }
  return out;
}

// A helper node's connection: its bootstrap lane, the relay connection record, the base's
// health, and a reservation on the fresh connection.
Task<void> note_helper_connection(NodeContext& ctx, const libp2p::ConnectionEstablished& event,
                                  const Multiaddr& remote) {
  NodeState& state = ctx.state;
  const PeerId& peer = event.peer;
  const Instant now = ctx.clock.monotonic_now();
  if (state.helpers.is_bootstrap(peer)) {
    state.helpers.note_bootstrap_connection(event.connection, peer, describe_dial_addr(remote));
    note_bootstrap_connected(state, peer, remote);
  }
  state.relays.note_connected(event.connection, peer, remote, now);
  log_info(kLog, "relay/bootstrap connection established",
           {{"peer_id", peer.to_string()},
            {"connection_id", event.connection},
            {"remote_addr", remote.to_string()},
            {"base_transport", addr_transport_kind(remote)},
            {"base_tier", static_cast<unsigned>(classify_dial_addr(remote).tier)}});
  const auto base = addr_without_peer_suffix(remote);
  if (!base)
    co_return;
  if (state.relays.note_base_reached(peer, *base)) {
    log_info(kLog, "relay base unhealthy cooldown cleared",
             {{"relay_peer", peer.to_string()},
              {"base_addr", base->to_string()},
              {"reason", "connection_established"}});
  }
  co_await reserve_on_fresh_relay_connection(ctx, peer, *base);
}

// Ends the peer's running presence lease; true when there was one.
bool end_presence_lease(NodeContext& ctx, const PeerId& peer) {
  if (!ctx.state.published)
    return false;
  auto registry = ctx.state.published->presence->lock();
  if (!registry || !(*registry)->end_lease(peer.to_string(), ctx.clock.wall_now()))
    return false;
  log_info(kLog, "presence lease ended: last connection closed", {{"peer_id", peer.to_string()}});
  return true;
}

}  // namespace

Task<void> on_connection_established(NodeContext& ctx, const libp2p::ConnectionEstablished& event) {
  NodeState& state = ctx.state;
  const PeerId& peer = event.peer;
  const Multiaddr& remote = event.endpoint.remote_address();

  // ---- bookkeeping ----
  state.dials_in_progress.erase(peer);
  state.dialing_addrs.erase(peer);
  state.connected_peer_keys.insert(connected_key(peer));
  publish_peer_connected(*state.published, peer);

  const bool helper = state.helpers.is_bootstrap(peer) || state.relays.is_relay(peer);
  if (helper && state.relays.end_peer_cooldown(peer)) {
    log_info(kLog, "relay peer unhealthy cooldown cleared",
             {{"relay_peer", peer.to_string()}, {"reason", "connection_established"}});
  }

  const bool lan = !is_circuit_addr(remote) && multiaddr_has_private_ip(remote);
  if (lan)
    state.peer_connections.get_or_insert(peer).insert(event.connection);

  record_connection_note(ctx, peer, classify_connection_route(remote, ctx.clock).kind);

  // The tracker classifies the connection; the UI hears of a changed route while the lock is
  // held, so that two changes reach it in their order.
  if (auto tracker = state.peer_routes->lock()) {
    if ((*tracker)->connection_opened(event.connection, peer, remote))
      emit_chat_transport_changed(ctx, peer);
  }

  if (helper) {
    bool straggler = false;
    if (!lan && in_deep_sleep(state)) {
      const bool idle = co_await in_background_idle(ctx);
      if (idle) {
        log_info(kLog, "deep sleep: straggler node connection closed until the next idle round",
                 {{"peer_id", peer.to_string()},
                  {"connection_id", event.connection},
                  {"remote_addr", remote.to_string()}});
        (void)ctx.swarm->close_connection(event.connection);
        straggler = true;
      }
    }
    if (!straggler)
      co_await note_helper_connection(ctx, event, remote);
  }

  co_await wake_peer_outbox_on_strong_route(ctx, peer, "connection_established");
  if (event.num_established > 1)
    (void)resend_direct_messages_in_flight(ctx, peer);

  // Only a stored node whose trust level allows a helper role makes the uplink.
  if (state.helpers.is_trusted_bootstrap(peer) && !state.helpers.uplink_up()) {
    state.helpers.set_uplink(true);
    const bool idle = co_await in_background_idle(ctx);
    if (!idle) {
      co_await reset_outbox_backoff_on_network_change(ctx, "bootstrap_uplink_restored");
      co_await wake_all_pending_outbox_peers(ctx);
      state.helpers.rows_wait_for_reconnect = false;  // they have just been woken
    } else {
      log_info(kLog, "bootstrap uplink restored within deep idle; outbox wake suppressed");
    }
  }
  // A helper's connection ends its dial: the rows a return of the way out holds back may go.
  if (state.helpers.is_bootstrap(peer))
    co_await wake_outbox_once_reconnect_settled(ctx);

  std::optional<Multiaddr> dialled;
  if (event.endpoint.is_dialer() && is_dialable_addr(event.endpoint.address)) {
    dialled = event.endpoint.address;
    state.peer_dial_addrs
        .get_or_insert(
            peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {})
        .insert(*dialled);
  }
  auto store = [stores = ctx.stores, dir = ctx.profile_dir, peer, dialled, clock = &ctx.clock] {
    return store_connection_seen(stores, dir, peer, dialled, *clock);
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  const SeenOutcome seen = co_await std::move(storing);
  if (seen.last_seen_err)
    log_debug(kLog, "mark contact seen on connection failed",
              {{"err", *seen.last_seen_err}, {"peer_id", peer.to_string()}});

  state.presence.forget_route_answer(peer);

  // ---- waiting work and follow-ups ----
  co_await flush_parked_requests(ctx, peer, event);
  // Bootstrap nodes and verified contacts are eligible; the exchange decides (it reads the
  // contacts) and paces itself.
  co_await request_catalog_on_connection(ctx, peer);
  if (const auto* lan_ids = state.peer_connections.find(peer); lan_ids && !lan_ids->empty())
    co_await start_nearby_own_device_sync(ctx, peer);
  if (ctx.profile && !state.helpers.is_bootstrap(peer)) {
    const auto unlocked = ctx.profile->unlocked();
    if (unlocked && *unlocked)
      co_await exchange_profile_on_connection(ctx, peer);
  }
  co_await publish_presence_on_connection(ctx, peer);
}

Task<void> on_connection_closed(NodeContext& ctx, const libp2p::ConnectionClosed& event) {
  NodeState& state = ctx.state;
  const PeerId& peer = event.peer;
  const bool still_connected = event.num_established > 0;

  bool transport_changed = false;
  if (auto tracker = state.peer_routes->lock()) {
    transport_changed =
        (*tracker)->connection_closed(event.connection, peer, still_connected).has_value();
    if (transport_changed)
      emit_chat_transport_changed(ctx, peer);
  }
  if (!still_connected) {
    state.connected_peer_keys.erase(connected_key(peer));
    publish_peer_disconnected(*state.published, peer);
    // The peer's last connection is gone (it quit, crashed or became unreachable): the presence
    // it announced no longer holds, or the contact would show as online until that lease ran
    // out, a minute and more. A connection this node closed on request says nothing of the peer.
    if (event.cause && end_presence_lease(ctx, peer) && !transport_changed)
      emit_chat_transport_changed(ctx, peer);
  }

  if (auto* lan = state.peer_connections.find(peer)) {
    lan->erase(event.connection);
    if (lan->empty())
      state.peer_connections.erase(peer);
  }

  const bool bootstrap = state.helpers.is_bootstrap(peer);
  if (bootstrap) {
    const bool last = event.num_established == 0;
    auto lane = state.helpers.note_bootstrap_closed(event.connection, peer, last);
    if (last && lane)
      co_await cool_bootstrap_dial_lane(ctx, peer, *lane, "connection_closed");
  }

  const std::string cause = event.cause ? event.cause->message() : std::string("none");
  if (auto relay = state.relays.note_closed(event.connection)) {
    const auto* status = state.relays.reservation(peer);
    log_info(kLog, "relay/bootstrap connection closed",
             {{"peer_id", peer.to_string()},
              {"connection_id", event.connection},
              {"remote_addr", relay->remote.to_string()},
              {"base_transport", addr_transport_kind(relay->remote)},
              {"base_tier", static_cast<unsigned>(classify_dial_addr(relay->remote).tier)},
              {"lifetime_ms", ms_since(relay->established_at, ctx.clock.monotonic_now())},
              {"remaining_connections", event.num_established},
              {"reservation_status",
               status ? reservation_status_text(status->status) : std::string_view("none")},
              {"pending_reservation_attempts", describe_pending_reservation_attempts(state, peer)},
              {"cause", cause}});
    const bool idle = co_await in_background_idle(ctx);
    if (idle && !state.idle_window_open()) {
      log_debug(kLog, "relay re-reservation after close deferred by background idle pacing",
                {{"peer_id", peer.to_string()}});
    } else if (!state.relay_peer_cooldown_remaining(peer)) {
      if (auto base = state.relays.re_reservation_base(peer, state.clock().monotonic_now()))
        co_await reserve_on_fresh_relay_connection(ctx, peer, *base);
    }
  } else if (bootstrap) {
    log_info(kLog, "bootstrap connection closed",
             {{"peer_id", peer.to_string()},
              {"connection_id", event.connection},
              {"endpoint", event.endpoint.remote_address().to_string()},
              {"remaining_connections", event.num_established},
              {"cause", cause}});
  }

  if (bootstrap && state.helpers.uplink_up()) {
    bool any = false;
    state.helpers.bootstrap_peers().for_each([&](const PeerId& node) {
      if (state.helpers.is_untrusted(node))
        return;
      if (node == peer ? still_connected : ctx.swarm->is_connected(node))
        any = true;
    });
    if (!any) {
      state.helpers.set_uplink(false);
      log_info(kLog, "bootstrap uplink lost — watchdog will reconnect");
    }
  }

  if (bootstrap && event.num_established == 0)
    on_bridge_connection_lost(ctx, peer);
}

}  // namespace halvo::p2p
