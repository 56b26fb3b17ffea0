/*
 * Reads and updates the outbox rows on the blocking pool, then logs and queues wakes back on the
 * node strand. Each function packs what the store step needs into a closure, awaits its plain
 * result and touches the node's wake channel only afterwards. Store failures never reach the
 * caller: they end as a log line or as nothing to do.
 */
#include "p2p/link/outbox_wakes.h"

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "storage/db.h"
#include "storage/outbox.h"
#include "storage/outbox_selection.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// Each step borrows one of the node's pooled store connections: a fresh connection re-reads the
// schema and starts with an empty statement cache, and a wake follows every new connection.

// What the store said about one peer's waiting rows.
struct StrongWake {
  // Stays false also when no connection could be borrowed or the query failed. Once it is true,
  // exactly one of the two fields below is set.
  bool waiting = false;
  std::optional<std::int64_t> changed;  // rows whose back-off was reset
  std::optional<std::string> err;
};

}  // namespace

// `peer` and `reason` are read again after the suspension, so the caller must keep what they refer
// to alive until the task ends.
Task<void> wake_peer_outbox_on_strong_route(NodeContext& ctx, const PeerId& peer,
                                            std::string_view reason) {
  auto work = [dir = ctx.profile_dir, stores = ctx.stores, text = peer.to_string(),
               clock = &ctx.clock] {
    StrongWake out;
    auto db = storage::borrow_db(stores, dir);
    if (!db)
      return out;
    auto pending = storage::has_pending_outbox_for_peer(*db, text);
    if (!pending || !*pending)
      return out;
    out.waiting = true;
    // Runs only when rows are waiting, so a peer without any costs one query and no write.
    auto changed = storage::wake_outbox_for_peer(*db, text, *clock);
    if (changed)
      out.changed = *changed;
    else
      out.err = changed.error().message();
    return out;
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  const StrongWake result = co_await std::move(running);
  const std::string text = peer.to_string();
  if (!result.waiting) {
    log_trace(kLog, "strong route outbox wake skipped: no pending rows for peer",
              {{"target_peer_id", text}, {"reason", reason}});
    co_return;
  }
  if (result.changed)
    log_debug(kLog, "strong reset peer outbox backoff",
              {{"peer_id", text}, {"changed", *result.changed}});
  // A failed reset does not hold back the wake: it is queued below whenever rows are waiting.
  if (result.err)
    log_debug(kLog, "strong reset peer outbox backoff failed",
              {{"err", *result.err}, {"peer_id", text}});
  (void)ctx.outbox_wakes.send(OutboxPeerWake{peer, true});
}

// Changes the store only and queues no wake itself.
Task<void> reset_outbox_backoff_on_network_change(NodeContext& ctx, std::string_view reason) {
  auto work = [dir = ctx.profile_dir, stores = ctx.stores,
               clock = &ctx.clock]() -> core::Result<std::int64_t> {
    auto db = storage::borrow_db(stores, dir);
    // Reported as zero rows, which logs nothing; only an error from the update itself reaches the
    // failure log.
    if (!db)
      return std::int64_t{0};
    return storage::end_outbox_waits_on_network_change(*db, *clock);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  const core::Result<std::int64_t> changed = co_await std::move(running);
  if (!changed)
    log_debug(kLog, "reset outbox backoff failed", {{"err", changed.error().message()}});
  else if (*changed > 0)
    log_info(kLog, "outbox rows due again after a network change",
             {{"reason", reason}, {"row_count", *changed}});
}

Task<void> wake_all_pending_outbox_peers(NodeContext& ctx) {
  auto work = [dir = ctx.profile_dir, stores = ctx.stores]() -> std::vector<PeerId> {
    auto db = storage::borrow_db(stores, dir);
    if (!db)
      return {};
    auto peers = storage::peers_with_pending_outbox(*db);
    // A failed query gives an empty list, and so no wakes.
    return peers ? std::move(*peers) : std::vector<PeerId>{};
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  const std::vector<PeerId> peers = co_await std::move(running);
  for (const auto& peer : peers)
    (void)ctx.outbox_wakes.send(OutboxPeerWake{peer});
}

}  // namespace halvo::p2p
