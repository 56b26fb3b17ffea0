/*
 * Settles a failed outgoing dial for whoever depended on it. Waiters and probes keyed by the
 * connection id come first because they need no peer; without a peer id the work ends there. With
 * one, the failed addresses are gathered into a single list that drives the cooling of helper
 * bases, the circuit-denial check, the stored back-off and the removal from peer_dial_addrs.
 * Parked work is answered near the end by answer_parked_work_unreachable, which follows the
 * per-lane table of lane_rules().
 */
#include "p2p/events/dial_failure.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "p2p/calls/call_expiry.h"
#include "p2p/events/relay_health.h"
#include "p2p/link/parked_work.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/relays/relay_reservations.h"
#include "p2p/relays/way_out_return.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

void abandon_all(std::deque<NodeEntryPtr> entries) {
  for (auto& entry : entries)
    abandon_entry(entry);
}

// Dropped kinds have no reply slot: they are released, and their number logged.
void drop_all(std::deque<NodeEntryPtr> entries, const PeerId& peer, std::string_view member) {
  if (entries.empty())
    return;
  // "profile_card" -> "profile-card jobs dropped, peer unreachable".
  std::string message(member);
  std::replace(message.begin(), message.end(), '_', '-');
  message += " jobs dropped, peer unreachable";
  log_debug(kLog, message, {{"peer_id", peer.to_string()}, {"dropped", entries.size()}});
}

// The route back-off of each failed address; a database that does not open, or a failed
// update, is passed over.
void record_dial_failures(const std::filesystem::path& dir, const PeerId& peer,
                          const std::vector<Multiaddr>& failed, const std::string& error,
                          const core::Clock& clock) {
  if (failed.empty())
    return;
  auto db = storage::open_db(dir);
  if (!db)
    return;
  const std::string text = peer.to_string();
  for (const auto& addr : failed)
    core::log_if_failed(
        kLog, "record_route_dial_failure",
        storage::record_route_dial_failure(*db, text, addr.to_string(), error, clock));
}

}  // namespace

Task<void> answer_parked_work_unreachable(NodeContext& ctx, const PeerId& peer) {
  NodeState& state = ctx.state;
  abandon_all(state.connect_waiters.take(peer));
  for (const LaneRule& rule : lane_rules()) {
    // take() detaches the lane's jobs before the awaits below, so a job parked for the peer during
    // one of them is not part of this batch.
    auto jobs = state.lanes[rule.lane].queued.take(peer);
    if (jobs.empty())
      continue;
    switch (rule.on_dial_failure) {
      case DialFailureRule::Answer:
        abandon_all(std::move(jobs));
        break;
      case DialFailureRule::Retry:
        co_await hand_read_receipts_to_retry(ctx, peer, std::move(jobs));
        break;
      case DialFailureRule::Drop:
        drop_all(std::move(jobs), peer, rule.member);
        break;
      case DialFailureRule::MissedCallNotice:
        for (auto& signal : jobs) {
          if (!signal)
            continue;
          // The signal is read for the notice first and given up afterwards; null entries are
          // skipped above because it is dereferenced here.
          co_await send_missed_call_notice(ctx, peer, *signal);
          abandon_entry(signal);
        }
        break;
    }
  }
}

Task<void> on_dial_failure(NodeContext& ctx, const libp2p::OutgoingConnectionError& event) {
  NodeState& state = ctx.state;
  // Two texts of one error are used: this one is searched for relay denial names and logged, while
  // the display text further down goes to the store and the cooled helpers.
  const std::string debug = event.error.debug();
  // The waiters of this very dial (an explicit dial of an address) hear at once.
  abandon_all(state.dial_waiters.take(event.connection));
  if (auto probe = state.helpers.probes.take(event.connection))
    abandon_entry(probe);
  if (!event.peer) {
    log_info(kLog, "outgoing connection error", {{"error", debug}});
    co_return;
  }
  const PeerId& peer = *event.peer;
  const std::string text = peer.to_string();
  state.dials_in_progress.erase(peer);

  std::vector<Multiaddr> failed;
  if (auto tracked = state.dialing_addrs.take(peer))
    tracked->for_each([&](const Multiaddr& addr) { failed.push_back(addr); });
  // The error's own addresses stand in when nothing was tracked for the dial. If both are empty,
  // the address loops below do nothing, yet the parked work is still answered.
  if (failed.empty()) {
    failed = event.error.addresses();
    if (!failed.empty())
      log_debug(kLog, "outgoing connection error recovered failed transport addresses",
                {{"peer_id", text}, {"address_count", failed.size()}});
    else
      log_debug(kLog,
                "outgoing connection error had no tracked dial addresses; route backoff "
                "skipped",
                {{"peer_id", text}});
  }
  const std::string display = event.error.display();

  const bool bootstrap = state.helpers.is_bootstrap(peer);
  if (bootstrap)
    co_await cool_bootstrap_dial_lane(ctx, peer, "", display);
  if (bootstrap || state.relays.is_relay(peer)) {
    std::vector<Multiaddr> bases;
    for (const auto& addr : failed) {
      if (auto base = addr_without_peer_suffix(addr))
        bases.push_back(std::move(*base));
    }
    // Cooling is as narrow as the addresses allow: two failed addresses that yield a base cool
    // those two bases, while a failure that yields none is charged to the relay peer as a whole.
    if (bases.empty()) {
      mark_relay_peer_unhealthy(state, peer, display);
    } else {
      for (const auto& base : bases)
        mark_relay_base_unhealthy(state, peer, base, display);
    }
  }

  bool circuit_denied = false;
  // A denial name in the error text counts only when a circuit address is among those that failed.
  // With one direct and two circuit addresses and a matching name, the flag is set, and the inner
  // break limits the log to one line per circuit address.
  for (const auto& addr : failed) {
    if (is_circuit_addr(addr)) {
      for (std::string_view name : kRelayDenialNames) {
        if (debug.find(name) == std::string::npos)
          continue;
        circuit_denied = true;
        if (auto relay = relay_peer_of_circuit_addr(addr)) {
          const auto base = addr_without_peer_suffix(addr);
          log_info(kLog, "circuit denied: destination not reserved on relay",
                   {{"dst_peer_id", text},
                    {"relay_peer", relay->to_string()},
                    {"relay_base", base ? base->to_string() : std::string()},
                    {"error", debug}});
        }
        break;
      }
    }
  }
  auto store = [dir = ctx.profile_dir, peer, failed, display, clock = &ctx.clock] {
    record_dial_failures(dir, peer, failed, display, *clock);
    return true;
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  (void)co_await std::move(storing);
  for (const auto& addr : failed) {
    // Looked up again on each turn: an earlier turn may have erased the emptied entry, and the
    // await in this loop lets other strand work change the map.
    if (auto* known = state.peer_dial_addrs.find(peer)) {
      known->erase(addr);
      if (known->empty())
        state.peer_dial_addrs.erase(peer);
    }
    co_await handle_relay_reservation_error(ctx, peer, addr, debug);
  }
  if (circuit_denied)
    state.presence.forget_route_answer(peer);

  // Callers are answered after the failed addresses were pushed back and forgotten, so one that
  // tries again at once is not led straight back to them by the remembered set.
  co_await answer_parked_work_unreachable(ctx, peer);
  co_await request_route_hints(ctx, peer);
  // The helper's dial has ended: when it was the last one a return of the way out waited for,
  // the rows it held back take whatever road is left.
  if (bootstrap)
    co_await wake_outbox_once_reconnect_settled(ctx);
  // A helper node that cannot be reached is retried on every maintenance round: its failures
  // go to the debug log, a contact's stay at info.
  if (bootstrap) {
    log_debug(kLog, "outgoing connection error", {{"error", debug}});
  } else {
    log_info(kLog, "outgoing connection error", {{"error", debug}});
  }
}

}  // namespace halvo::p2p
