#include "p2p/delivery/outbox_due.h"

#include "storage/outbox.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

bool has_due_outbox_work(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                         const core::Clock& clock) {
  auto db = storage::borrow_db(stores, profile_dir);
  if (!db)
    return false;
  auto due = storage::outbox_has_due_work(**db, kOutboxDueHorizonSeconds, clock);
  return due.value_or(false);
}

Task<bool> has_due_outbox_work(NodeContext& ctx) {
  // A connection of the node's pool: the check runs at every pacing decision (ticks, relay
  // health, mailbox drains), and opening one of its own each time read the whole schema anew.
  auto check = [stores = ctx.stores, dir = ctx.profile_dir, clock = &ctx.clock] {
    return has_due_outbox_work(stores, dir, *clock);
  };
  auto checking = on_blocking_pool(ctx, std::move(check));
  const bool due = co_await std::move(checking);
  co_return due;
}

Task<bool> in_background_idle(NodeContext& ctx) {
  if (!ctx.state.backgrounded)
    co_return false;  // spares the store read in the foreground
  const bool due = co_await has_due_outbox_work(ctx);
  co_return ctx.state.idle_round_due(due);
}

}  // namespace halvo::p2p
