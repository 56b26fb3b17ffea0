#include "p2p/presence/helper_https_workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"

namespace halvo::p2p {
namespace {

const core::Logger kWorkerLog{"halvo_messenger_lib::p2p::presence"};

}  // namespace

struct HelperHttpsWorkers::Queue {
  explicit Queue(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;  // guards jobs and closed
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool closed = false;
};

namespace {

void run_worker(const std::shared_ptr<HelperHttpsWorkers::Queue>& queue) {
  for (;;) {
    HelperHttpsWorkers::Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      if (queue->closed)
        return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // A thread root: what escapes it would end the process.
      log_error(kWorkerLog, "helper HTTPS request failed unexpectedly",
                {{"err", std::string(e.what())}});
    }
  }
}

core::AppError queue_full() {
  return core::AppError::internal("helper HTTPS request queue full");
}

}  // namespace

std::shared_ptr<HelperHttpsWorkers> HelperHttpsWorkers::start(std::size_t threads,
                                                              std::size_t capacity) {
  auto queue = std::make_shared<Queue>(capacity);
  for (std::size_t i = 0; i < threads; ++i)
    std::thread([queue] { run_worker(queue); }).detach();
  return std::shared_ptr<HelperHttpsWorkers>(new HelperHttpsWorkers(std::move(queue)));
}

HelperHttpsWorkers::~HelperHttpsWorkers() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
  queue_->ready.notify_all();
  // `dropped` goes here, outside the lock: a job's captures (command senders) may do work when
  // they are destroyed.
}

bool HelperHttpsWorkers::submit(Job job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed || queue_->jobs.size() >= queue_->capacity)
      return false;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
  return true;
}

void https_presence_publish(HelperRequestJob job,
                            const records::PresenceAnnouncementRequest& announcement) {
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
  if (job.endpoints.empty())
    return;
  auto commands = job.commands;
  auto helper = job.helper;
  const bool queued =
      workers.submit([job = std::move(job), announcement = std::move(announcement)]() mutable {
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
  const bool queued =
      workers.submit([job = std::move(job), target, purpose, query = std::move(query)]() mutable {
        https_route_query(std::move(job), target, purpose, query);
      });
  if (!queued)
    (void)commands.send(HttpsRouteQueryDone{std::move(helper), std::move(target), purpose,
                                            std::unexpected(queue_full())});
}

}  // namespace halvo::p2p
