#include "p2p/delivery/outbox_due.h"

#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {

bool has_due_outbox_work(const std::filesystem::path& profile_dir, const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db)
    return false;
  auto due = storage::outbox_has_due_work(*db, kOutboxDueHorizonSeconds, clock);
  return due.value_or(false);
}

Task<bool> has_due_outbox_work(NodeContext& ctx) {
  // open_db may migrate and prune on open, so it is a write like any other store step.
  auto check = [dir = ctx.profile_dir, clock = &ctx.clock] {
    return has_due_outbox_work(dir, *clock);
  };
  auto checking = on_blocking_pool(ctx, std::move(check));
  const bool due = co_await std::move(checking);
  co_return due;
}

}  // namespace halvo::p2p
