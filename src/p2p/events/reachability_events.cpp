#include "p2p/events/reachability_events.h"

#include <fmt/format.h>

#include "core/log.h"
#include "p2p/events/relay_health.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/relays/relay_maintenance.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::string debug_text(const libp2p::DcutrEvent& event) {
  if (const auto* id = std::get_if<libp2p::ConnectionId>(&event.result))
    return fmt::format("Event {{ remote_peer_id: {}, result: Ok(ConnectionId({})) }}",
                       event.remote_peer.to_string(), *id);
  return fmt::format("Event {{ remote_peer_id: {}, result: Err({}) }}",
                     event.remote_peer.to_string(),
                     std::get<libp2p::Error>(event.result).message());
}

}  // namespace

Task<void> on_dcutr_event(NodeContext& ctx, const libp2p::DcutrEvent& event) {
  log_info(kLog, "dcutr upgrade event", {{"event", debug_text(event)}});
  if (!std::holds_alternative<libp2p::ConnectionId>(event.result))
    co_return;
  ctx.state.presence.forget_route_answer(event.remote_peer);
  co_await wake_peer_outbox_on_strong_route(ctx, event.remote_peer, "dcutr_upgrade");
}

bool store_reachability(NodePublishedTables& tables, Reachability value) {
  auto stored = tables.reachability.lock();
  if (!stored)
    return false;
  const bool changed = **stored != value;
  **stored = value;
  return changed;
}

Task<void> on_autonat_event(NodeContext& ctx, const libp2p::AutonatEvent& event) {
  const bool needs_relay = !event.result.has_value();
  log_debug(kLog, "autonat test result",
            {{"tested_address", event.tested_address.to_string()},
             {"server", event.server.to_string()},
             {"bytes_sent", event.bytes_sent},
             {"err", needs_relay ? event.result.error().message() : std::string()}});
  const bool changed = store_reachability(
      *ctx.state.published, needs_relay ? Reachability::Private : Reachability::Public);
  if (needs_relay) {
    const bool background_idle = co_await in_background_idle(ctx);
    co_await maintain_relay_reservations(ctx, false, background_idle);
  }
  if (changed) {
    co_await reset_outbox_backoff_on_network_change(ctx, "reachability_changed");
    co_await wake_all_pending_outbox_peers(ctx);
  }
}

}  // namespace halvo::p2p
