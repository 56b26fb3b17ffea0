#include "p2p/webrtc/session_upkeep.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/signal_cache.h"
#include "storage/outbox.h"
#include "storage/store_pool.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// What the store said about one peer with an open channel.
struct PeerUnpark {
  PeerId peer;
  bool due = false;  // rows due already: the worker takes them on a plain wake
  std::int64_t changed = 0;
  std::optional<std::string> err{};
};

// `opened`: the peers' channels have just opened. A due row there is usually the send that opened
// the channel, still in flight; the rows that wait for a mailbox receipt are unparked beside it
// so that they follow it over the channel instead of waiting for the next tick.
std::vector<PeerUnpark> unpark_in_store(storage::StorePool* stores,
                                        const std::filesystem::path& dir,
                                        const std::set<PeerId>& peers, const core::Clock& clock,
                                        bool opened) {
  std::vector<PeerUnpark> out;
  auto db = storage::borrow_db(stores, dir);
  if (!db) {
    return out;
  }
  for (const PeerId& peer : peers) {
    const std::string text = peer.to_string();
    PeerUnpark result{peer, false, 0, std::nullopt};
    // A failed read does not stop the step: the rows are woken as below.
    auto due = storage::has_due_outbox_for_peer(*db, text, clock);
    if (due && *due) {
      result.due = true;
      if (opened) {
        if (auto changed = storage::wake_mailbox_wait_outbox_for_peer(*db, text, clock)) {
          result.changed = *changed;
        } else {
          result.err = changed.error().message();
        }
      }
    } else if (auto changed = storage::wake_outbox_for_peer(*db, text, clock)) {
      result.changed = *changed;
    } else {
      result.err = changed.error().message();
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace

Task<void> prune_webrtc_sessions(NodeContext& ctx) {
  if (ctx.state.webrtc.route) {
    (void)prune_failed_sessions(ctx, std::nullopt,
                                "failed webrtc data session pruned and cooled down");
    auto due = take_due_redeposits(*ctx.state.webrtc.route, ctx.clock.monotonic_now());
    for (const auto& copy : due) {
      (void)redeposit_cached_signal(ctx, copy,
                                    "connection manager re-deposited pending webrtc signal");
    }
  }
  co_return;
}

namespace {

// Unparks the rows of `peers` in the store (on the blocking pool) and wakes the outbox worker.
Task<void> unpark_peers(NodeContext& ctx, std::set<PeerId> peers, bool opened) {
  if (peers.empty()) {
    co_return;
  }
  auto work = [stores = ctx.stores, dir = ctx.profile_dir, peers, clock = &ctx.clock, opened] {
    return unpark_in_store(stores, dir, peers, *clock, opened);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  const std::vector<PeerUnpark> results = co_await std::move(running);
  for (const PeerUnpark& result : results) {
    const std::string text = result.peer.to_string();
    if (result.due && result.changed == 0) {
      if (result.err) {
        log_debug(kLog, "parked outbox unpark over open route failed",
                  {{"err", *result.err}, {"peer", text}});
      }
      (void)ctx.outbox_wakes.send(OutboxPeerWake{result.peer});
    } else if (result.err) {
      log_debug(kLog, "parked outbox unpark over open route failed",
                {{"err", *result.err}, {"peer", text}});
    } else if (result.changed > 0) {
      // Parked rows, a mailbox wait far ahead too, are due now: the open channel is news of the
      // peer's reachability for an attempt that may be in flight.
      log_info(kLog, "strong-waking parked outbox rows over open WebRTC route",
               {{"peer", text}, {"changed", result.changed}});
      (void)ctx.outbox_wakes.send(OutboxPeerWake{result.peer, true});
    }
  }
}

}  // namespace

Task<void> unpark_outbox_over_webrtc(NodeContext& ctx) {
  if (!ctx.state.webrtc.route) {
    co_return;
  }
  std::set<PeerId> peers;
  for (const auto& [id, session] : ctx.state.webrtc.route->sessions) {
    if (session.shared->channel_open.load()) {
      peers.insert(session.shared->peer);
    }
  }
  auto unparking = unpark_peers(ctx, std::move(peers), false);
  co_await std::move(unparking);
}

Task<void> unpark_outbox_over_webrtc_for(NodeContext& ctx, PeerId peer) {
  if (!ctx.state.webrtc.route || ctx.state.webrtc.route->open_session_for(peer) == nullptr) {
    co_return;
  }
  auto unparking = unpark_peers(ctx, std::set<PeerId>{std::move(peer)}, true);
  co_await std::move(unparking);
}

}  // namespace halvo::p2p
