/*
 * Sends mailbox requests from a fixed set of background threads, so that submitting never waits
 * for the network. Jobs go through one bounded queue; a worker takes the oldest, tries HTTPS and
 * then C-HTTP through its sender, and reports by calling the job's on_done. Jobs that cannot be
 * queued, or are still waiting when the owner is destroyed, are reported the same way as refused.
 * The queue is shared between the owner and the detached workers and lives until the last of them
 * lets go.
 */
#include "p2p/https/mailbox_https_workers.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "p2p/https/mailbox_https.h"
#include "p2p/https/signed_helper_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::mailbox"};

// The outcome of a job that no worker took, hence without a sequence number.
MailboxHttpsOutcome refused(std::string_view text) {
  return MailboxHttpsOutcome{std::nullopt,
                             std::unexpected(core::AppError::internal(std::string(text))),
                             MailboxJobPath::Refused};
}

// A callback root: what escapes it would end the process.
void finish(MailboxHttpsJob& job, MailboxHttpsOutcome outcome) {
  try {
    job.on_done(std::move(outcome));
  } catch (const std::exception& e) {
    core::log_error(kLog, "mailbox HTTPS job completion failed", {{"err", std::string(e.what())}});
  }
}

// Signs the request with the current wall time, sends it as one C-HTTP exchange and decodes the
// reply. A failure in signing or in the exchange returns at once with its own error.
core::Result<records::WebRtcMailboxResponse> send_over_chttp(
    const std::string& endpoint, const address::PeerId& helper, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const ChttpContext& chttp,
    std::chrono::milliseconds limit) {
  HALVO_TRY_ASSIGN(auto signed_request,
                   sign_helper_request(HelperRequestKind::Mailbox, identity, request.to_json(),
                                       chttp.clock->wall_now()));
  // Kept in a named variable because the exchange reads it through a view.
  const std::string body = signed_request.serialize_json();
  HALVO_TRY_ASSIGN(auto answer,
                   c_http_exchange_at(endpoint, helper, core::as_bytes(body), limit, chttp));
  auto decoded = records::WebRtcMailboxResponse::deserialize_content(core::as_text(answer));
  if (!decoded) {
    return core::fail(core::AppError::internal(
        fmt::format("error decoding response body: {}", decoded.error().message())));
  }
  return std::move(*decoded);
}

}  // namespace

MailboxRoads MailboxRoads::of(std::span<const address::Multiaddr> addrs) {
  return MailboxRoads{
      helper_https_url(addrs, helper_request_kind_info(HelperRequestKind::Mailbox).path),
      chttp_endpoints_from_multiaddrs(addrs)};
}

// Tries the roads one after the other, so in the worst case the time taken is the HTTPS limit plus
// chttp_limit. The returned path names the road whose result is reported.
MailboxAttempt send_mailbox_request(const MailboxRoads& roads, const address::PeerId& helper,
                                    const libp2p::Keypair& identity,
                                    const records::WebRtcMailboxRequest& request,
                                    const HttpsSettings& settings, const ChttpContext& chttp,
                                    std::chrono::milliseconds chttp_limit) {
  // Stands as the result when there is no HTTPS URL. With no C-HTTP endpoint either, the caller
  // receives exactly this error, under the path Https.
  core::Result<records::WebRtcMailboxResponse> https =
      core::fail(core::AppErrorKind::PeerNotReachable);
  if (roads.https_url)
    https =
        send_mailbox_https_request_to(*roads.https_url, identity, request, settings, *chttp.clock);
  if (https || !roads.chttp_endpoint)
    return MailboxAttempt{std::move(https), MailboxJobPath::Https};
  auto crypto_http =
      send_over_chttp(*roads.chttp_endpoint, helper, identity, request, chttp, chttp_limit);
  // When both roads fail the two texts are joined, since the C-HTTP error alone would hide why
  // HTTPS did not work.
  if (!crypto_http) {
    crypto_http = core::fail(core::AppError::internal(
        fmt::format("mailbox HTTPS failed: {}; C-HTTP failed: {}", https.error().message(),
                    crypto_http.error().message())));
  }
  return MailboxAttempt{std::move(crypto_http), MailboxJobPath::CryptoHttp};
}

// State shared by the owner and its workers. The sender and capacity are const and read without
// the lock; several workers may call the sender at the same time, so it has to cope with that.
struct MailboxHttpsWorkers::Queue {
  Queue(RoadSender s, std::size_t cap) : sender(std::move(s)), capacity(cap) {}
  const RoadSender sender;
  const std::size_t capacity;
  std::mutex mutex;  // guards jobs, closed and taken
  std::condition_variable ready;
  std::deque<MailboxHttpsJob> jobs;
  bool closed = false;
  std::uint64_t taken = 0;  // jobs handed to a worker so far
};

namespace {

// The loop of one worker. The lock is held just to take a job, not while sending or calling
// on_done, so a slow request holds up neither submit nor the other workers.
void run_worker(const std::shared_ptr<MailboxHttpsWorkers::Queue>& queue) {
  for (;;) {
    std::optional<MailboxHttpsJob> job;
    std::uint64_t sequence = 0;
    {
      std::unique_lock lock(queue->mutex);
      // The predicate covers spurious wake-ups, as well as jobs or a close that came before the
      // wait began.
      queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      // Closing wins over waiting jobs; the destructor has already taken those out to refuse them.
      if (queue->closed)
        return;
      job.emplace(std::move(queue->jobs.front()));
      queue->jobs.pop_front();
      // Counted under the same lock as the pop, so the numbers follow queue order: the first job
      // taken gets 0, the next 1, whichever worker finishes first.
      sequence = queue->taken++;
    }
    // Starts out as a failure, so there is a result to report even if the sender throws. In that
    // case the path keeps its default.
    MailboxAttempt attempt{
        std::unexpected(core::AppError::internal("mailbox HTTPS request failed"))};
    try {
      attempt = queue->sender(*job);
    } catch (const std::exception& e) {
      attempt.result = std::unexpected(core::AppError::internal(e.what()));
    }
    finish(*job, MailboxHttpsOutcome{sequence, std::move(attempt.result), attempt.path});
  }
}

}  // namespace

// The chunk-size cache is created once and shared by all workers, so sizes probed for one job
// serve later jobs to the same endpoint. The lambda owns the cache; each ChttpContext merely
// borrows it for one job.
std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start(HttpsSettings settings,
                                                                std::size_t threads,
                                                                std::size_t capacity) {
  auto chunk_sizes = std::make_shared<ChttpChunkSizeCache>();
  auto sender = [settings = mailbox_https_settings(std::move(settings)),
                 chunk_sizes](const MailboxHttpsJob& job) {
    return send_mailbox_request(MailboxRoads::of(job.addresses), job.helper, job.identity,
                                job.request, settings, ChttpContext{chunk_sizes.get()});
  };
  return start_with_roads(std::move(sender), threads, capacity);
}

// For a sender that knows a single road: its results are always labelled Https.
std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start_with(Sender sender,
                                                                     std::size_t threads,
                                                                     std::size_t capacity) {
  return start_with_roads(
      [sender = std::move(sender)](const MailboxHttpsJob& job) {
        return MailboxAttempt{sender(job), MailboxJobPath::Https};
      },
      threads, capacity);
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start_with_roads(RoadSender sender,
                                                                           std::size_t threads,
                                                                           std::size_t capacity) {
  auto queue = std::make_shared<Queue>(std::move(sender), capacity);
  for (std::size_t i = 0; i < threads; ++i) {
    // The copy of the shared pointer keeps the queue alive for this thread, even after the owner
    // is gone.
    std::thread worker([queue] { run_worker(queue); });
    // The name has to be set before the detach, because native_handle is no longer valid
    // afterwards. Linux rejects names longer than 15 characters; the result is ignored, as the
    // name does not affect the work.
    const std::string name = std::string(kMailboxHttpsThreadPrefix) + std::to_string(i);
    (void)pthread_setname_np(worker.native_handle(), name.c_str());
    worker.detach();
  }
  return std::shared_ptr<MailboxHttpsWorkers>(new MailboxHttpsWorkers(std::move(queue)));
}

// Does not wait for the workers. A request in progress runs to its end and its on_done may be
// called after this destructor has returned, so callbacks must not rely on the owner.
MailboxHttpsWorkers::~MailboxHttpsWorkers() {
  std::deque<MailboxHttpsJob> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
  queue_->ready.notify_all();
  // Outside the lock: a callback may post to a channel whose lock must not nest in ours.
  for (auto& job : dropped)
    finish(job, refused(kMailboxQueueUnavailable));
}

// Reports a refusal through on_done on the calling thread, before returning. Callers must
// therefore be ready for the callback inside this call.
void MailboxHttpsWorkers::submit(MailboxHttpsJob job) {
  std::string_view refusal;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) {
      refusal = kMailboxQueueUnavailable;
    } else if (queue_->jobs.size() >= queue_->capacity) {
      refusal = kMailboxQueueFull;
    } else {
      // The job is moved from in this branch alone, so it is still whole when a refusal is
      // reported below.
      queue_->jobs.push_back(std::move(job));
    }
  }
  if (!refusal.empty()) {
    finish(job, refused(refusal));
    return;
  }
  queue_->ready.notify_one();
}

}  // namespace halvo::p2p
