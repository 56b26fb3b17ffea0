#include "p2p/calls/call_workers.h"

#include <system_error>
#include <utility>

#include "core/log.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

std::shared_ptr<core::BoundedWorkers> make_call_workers(std::size_t threads, std::size_t capacity) {
  return std::make_shared<core::BoundedWorkers>("halvo-calls-", threads, capacity);
}

void post_call_job(std::shared_ptr<core::BoundedWorkers> kit, CallJob job) {
  const bool own = kit == nullptr;
  if (own) {
    kit = make_call_workers(1, 1);
  }
  // The job holds its kit while it waits and runs: a kit made for it alone lives exactly as
  // long, and the runtime's kit never ends under a running job (the runtime joins it anyway).
  auto held = kit;
  try {
    auto posted = held->post(
        [kit = std::move(kit), job = std::move(job)](core::JobTurn turn) mutable { job(turn); });
    if (!posted) {
      auto refused = std::move(posted.error());
      refused.job(refused.reason);
    }
  } catch (const std::system_error& error) {
    // The job was queued but no thread could start for it. The runtime's kit runs it on a
    // thread it has or ends it at stop; a kit of its own would hold it for ever, so it stops,
    // which ends the job unrun (Stopped).
    log_warn(kLog, "call worker thread unavailable", {{"err", error.what()}});
    if (own) {
      held->stop();
    }
  }
}

}  // namespace halvo::p2p
