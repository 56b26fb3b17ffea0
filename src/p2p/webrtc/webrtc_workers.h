// The threads that carry a node's blocking WebRTC work off the strand: gathering an offer or an
// answer, applying a remote answer, closing a connection and asking a TURN node for credentials.
// Each is a job on one bounded worker kit (core/bounded_workers.h) that the node runtime owns and
// joins at stop, not a thread of its own: a burst of sessions or TURN requests queues behind a
// few threads instead of starting a thread each.
//
// A job runs once on a worker thread, or not at all: a full queue or a stopped kit refuses it at
// once with an error value, and a job still waiting when the kit stops is dropped. Either way its
// captures are released, on the refusing or the stopping thread; a connection whose last owner
// such a job was closes there as it is destroyed.
//
// Thread rules: post_webrtc_work may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>  // std::move_only_function
#include <memory>
#include <string_view>

#include "core/app_error.h"
#include "core/bounded_workers.h"

namespace halvo::p2p {

inline constexpr std::size_t kWebRtcWorkerThreads = 4;
inline constexpr std::size_t kWebRtcWorkQueueCapacity = 64;
inline constexpr std::string_view kWebRtcWorkQueueFull = "webrtc work queue full";
inline constexpr std::string_view kWebRtcWorkersStopped = "webrtc workers stopped";

// The kit of a node's WebRTC work; its threads start with the first job.
[[nodiscard]] std::shared_ptr<core::BoundedWorkers> make_webrtc_workers(
    std::size_t threads = kWebRtcWorkerThreads, std::size_t capacity = kWebRtcWorkQueueCapacity);

// Queues `job` on `kit`. Errors: Internal "webrtc work queue full" (the queue holds its capacity
// of waiting jobs) or "webrtc workers stopped"; the job is then released without running.
[[nodiscard]] core::Result<void> post_webrtc_work(core::BoundedWorkers& kit,
                                                  std::move_only_function<void()> job);

}  // namespace halvo::p2p
