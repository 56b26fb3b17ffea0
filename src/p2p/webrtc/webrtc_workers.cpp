/*
 * Builds the worker kit and adapts plain jobs to it: the kit calls each job with a turn, and a
 * refused post comes back as one of two fixed error texts.
 */
#include "p2p/webrtc/webrtc_workers.h"

#include <string>
#include <utility>

namespace halvo::p2p {

std::shared_ptr<core::BoundedWorkers> make_webrtc_workers(std::size_t threads,
                                                          std::size_t capacity) {
  return std::make_shared<core::BoundedWorkers>("halvo-webrtc-", threads, capacity);
}

core::Result<void> post_webrtc_work(core::BoundedWorkers& kit,
                                    std::move_only_function<void()> job) {
  auto posted = kit.post([job = std::move(job)](core::JobTurn turn) mutable {
    // For a turn other than Run the wrapper returns without calling the job, whose captures then
    // go with it.
    if (turn == core::JobTurn::Run) {
      job();
    }
  });
  if (posted) {
    return {};
  }
  const bool full = posted.error().reason == core::JobTurn::Full;
  return core::fail(
      core::AppError::internal(std::string(full ? kWebRtcWorkQueueFull : kWebRtcWorkersStopped)));
}

}  // namespace halvo::p2p
