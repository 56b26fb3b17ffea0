// The thread kit of the call steps that block: the TURN credential collection behind a call's
// ICE servers and the forwarding of a live-call deposit's answer to the call signal's asker.
// The node runtime owns one kit and joins it at stop, after the HTTPS kits (whose requests may
// still hold the deposit replies a forwarding waits for); each job ends by its own time limit
// (10 s for a collection, 15 s for a forwarding, sooner when the deposit reply goes away).
//
// Thread rules: post_call_job may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/bounded_workers.h"

namespace halvo::p2p {

inline constexpr std::size_t kCallWorkerThreads = 8;
inline constexpr std::size_t kCallWorkerQueue = 64;

// Threads named "halvo-calls-<n>", started on demand.
[[nodiscard]] std::shared_ptr<core::BoundedWorkers> make_call_workers(
    std::size_t threads = kCallWorkerThreads, std::size_t capacity = kCallWorkerQueue);

using CallJob = std::move_only_function<void(core::JobTurn)>;

// Runs `job` on `kit`; with no kit (a node context that no runtime made), on a one-thread kit
// made for this job alone, which ends with it. The job is called exactly once: with Run on a
// worker thread; with Full or Stopped here when the kit refuses it; with Stopped on the
// stopping thread when the kit stops while it waits. A job that is not run answers its asker.
void post_call_job(std::shared_ptr<core::BoundedWorkers> kit, CallJob job);

}  // namespace halvo::p2p
