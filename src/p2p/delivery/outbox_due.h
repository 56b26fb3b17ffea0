// Whether the outbox has work due soon, and with it whether the node is in background-idle
// pacing.
#pragma once

#include <filesystem>

#include "core/clock.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// Rows due within this many seconds keep the node out of background idle.
inline constexpr std::int64_t kOutboxDueHorizonSeconds = 30;

// A pending row due within 30 s (or without a retry time) or any sent row, read over a
// connection of `stores` (a fresh one without a pool). Every failure (database that cannot be
// opened or read) answers false. Blocks on the database.
[[nodiscard]] bool has_due_outbox_work(storage::StorePool* stores,
                                       const std::filesystem::path& profile_dir,
                                       const core::Clock& clock);

// The same, run on the blocking pool and resumed on the node strand.
Task<bool> has_due_outbox_work(NodeContext& ctx);

// Whether the node is in background-idle pacing now (asks the store, on the blocking pool,
// whether outbox work is due; in the foreground it asks nothing).
Task<bool> in_background_idle(NodeContext& ctx);

}  // namespace halvo::p2p
