/*
 * Moves the blocking helper requests onto bounded worker threads and reports their results as node
 * commands. A spawn function packs the job and its record into a closure and submits it; a worker
 * later runs the matching request function, which sends and then posts the result. When the submit
 * is refused, the spawn function posts the error itself on the calling thread.
 */
#include "p2p/link/helper_https_workers.h"

#include <utility>

#include "core/log.h"

namespace halvo::p2p {

namespace {

core::AppError queue_full() {
  return core::AppError::internal("helper HTTPS request queue full");
}

}  // namespace

std::shared_ptr<core::BoundedWorkers> HelperHttpsWorkers::make_kit(std::size_t threads,
                                                                   std::size_t capacity) {
  return std::make_shared<core::BoundedWorkers>("halvo-helper-", threads, capacity);
}

std::shared_ptr<HelperHttpsWorkers> HelperHttpsWorkers::start(std::size_t threads,
                                                              std::size_t capacity) {
  return over(make_kit(threads, capacity));
}

std::shared_ptr<HelperHttpsWorkers> HelperHttpsWorkers::over(
    std::shared_ptr<core::BoundedWorkers> kit) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<HelperHttpsWorkers>(new HelperHttpsWorkers(std::move(kit)));
}

// The jobs not yet started go with their captures (command senders), outside every lock.
HelperHttpsWorkers::~HelperHttpsWorkers() {
  kit_->stop();
}

bool HelperHttpsWorkers::submit(Job job) {
  // The running job holds the kit, so that destroying these workers never waits for it.
  auto posted = kit_->post([kit = kit_, job = std::move(job)](core::JobTurn turn) mutable {
    // The wrapper is mutable because a move_only_function<void()> can be called only as a
    // non-const object.
    if (turn == core::JobTurn::Run)
      job();
  });
  // With the default sizes, a job offered while 16 others fill the queue gives false here.
  return posted.has_value();
}

void https_presence_publish(HelperRequestJob job,
                            const records::PresenceAnnouncementRequest& announcement) {
  // The request must finish before job.helper is moved out below. Success and error travel in the
  // same command, so the receiver has to look at the result.
  auto result = send_presence_https(job.endpoints, job.identity, announcement, job.https);
  (void)job.commands.send(HttpsPresenceDone{std::move(job.helper), std::move(result)});
}

void https_route_query(HelperRequestJob job, const PeerId& target, RouteQueryPurpose purpose,
                       const records::RouteQueryRequest& query) {
  auto result = send_route_query_https(job.endpoints, job.identity, query, job.https);
  (void)job.commands.send(
      HttpsRouteQueryDone{std::move(job.helper), target, purpose, std::move(result)});
}

void spawn_https_helper_thread(HelperHttpsWorkers& workers, HelperRequestJob job,
                               records::PresenceAnnouncementRequest announcement) {
  // Returns without posting a command, so a caller must not wait for one. A non-empty list without
  // an HTTPS endpoint is still queued and ends in a command with PeerNotReachable.
  if (job.endpoints.empty())
    return;
  // Copied before the closure takes the job: after a refused submit the job is gone, and the
  // failure command still needs a sender and a helper.
  auto commands = job.commands;
  auto helper = job.helper;
  const bool queued =
      workers.submit([job = std::move(job), announcement = std::move(announcement)]() mutable {
        // Moves the job out of the closure, which can therefore run only once.
        https_presence_publish(std::move(job), announcement);
      });
  if (!queued)
    (void)commands.send(HttpsPresenceDone{std::move(helper), std::unexpected(queue_full())});
}

void spawn_route_query_https_thread(HelperHttpsWorkers& workers, HelperRequestJob job,
                                    PeerId target, records::RouteQueryRequest query,
                                    RouteQueryPurpose purpose) {
  if (job.endpoints.empty())
    return;
  auto commands = job.commands;
  auto helper = job.helper;
  // `target` is copied into the closure, unlike `query`, because the failure command below needs
  // it again.
  const bool queued =
      workers.submit([job = std::move(job), target, purpose, query = std::move(query)]() mutable {
        https_route_query(std::move(job), target, purpose, query);
      });
  if (!queued)
    (void)commands.send(HttpsRouteQueryDone{std::move(helper), std::move(target), purpose,
                                            std::unexpected(queue_full())});
}

}  // namespace halvo::p2p
