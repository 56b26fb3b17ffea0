/*
 * Queues mailbox jobs on a bounded worker kit and reports each outcome through the job's callback.
 * A submitted job becomes a closure that either runs the sender on a worker or, if the kit refuses
 * it, answers on the submitting thread. The default sender tries HTTPS first and C-HTTP after a
 * failure. The sender and the count of accepted jobs live in a shared block that the closures hold
 * too, so running work does not depend on the pool object.
 */
#include "p2p/link/mailbox_https_workers.h"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "p2p/link/mailbox_https.h"
#include "p2p/link/signed_helper_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::mailbox"};

// A refused job has no sequence number, because it never took a place among the accepted ones.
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

// The second road. It signs the request again with the current time instead of reusing the body of
// the HTTPS attempt. Its errors carry no bracketed suffix, since no HttpsFailure exists on this
// road.
core::Result<records::WebRtcMailboxResponse> send_over_chttp(
    const std::string& endpoint, const address::PeerId& helper, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const ChttpContext& chttp,
    std::chrono::milliseconds limit) {
  HALVO_TRY_ASSIGN(auto signed_request,
                   sign_helper_request(HelperRequestKind::Mailbox, identity, request.to_json(),
                                       chttp.clock->wall_now()));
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

// Either road may be empty. With both empty, send_mailbox_request ends as PeerNotReachable without
// signing anything.
MailboxRoads MailboxRoads::of(std::span<const address::Multiaddr> addrs) {
  return MailboxRoads{
      helper_https_url(addrs, helper_request_kind_info(HelperRequestKind::Mailbox).path),
      chttp_endpoints_from_multiaddrs(addrs)};
}

MailboxAttempt send_mailbox_request(const MailboxRoads& roads, const address::PeerId& helper,
                                    const libp2p::Keypair& identity,
                                    const records::WebRtcMailboxRequest& request,
                                    const HttpsSettings& settings, const ChttpContext& chttp,
                                    std::chrono::milliseconds chttp_limit) {
  // Stands as the HTTPS error when there is no URL, so the code below treats a missing road and a
  // failed one alike.
  core::Result<records::WebRtcMailboxResponse> https =
      core::fail(core::AppErrorKind::PeerNotReachable);
  if (roads.https_url)
    https =
        send_mailbox_https_request_to(*roads.https_url, identity, request, settings, *chttp.clock);
  // Without a C-HTTP endpoint the HTTPS error goes back unchanged, keeping its kind and its text.
  if (https || !roads.chttp_endpoint)
    return MailboxAttempt{std::move(https), MailboxJobPath::Https};
  // The two limits add up: with the mailbox settings (3 s) and the default C-HTTP limit (8 s), one
  // job can hold its worker for about 11 s.
  auto crypto_http =
      send_over_chttp(*roads.chttp_endpoint, helper, identity, request, chttp, chttp_limit);
  // Both errors are folded into one Internal error, so their kinds survive only as far as their
  // message texts show them.
  if (!crypto_http) {
    crypto_http = core::fail(core::AppError::internal(
        fmt::format("mailbox HTTPS failed: {}; C-HTTP failed: {}", https.error().message(),
                    crypto_http.error().message())));
  }
  return MailboxAttempt{std::move(crypto_http), MailboxJobPath::CryptoHttp};
}

// Held by the pool and by every queued or running closure. The workers call the one sender without
// taking the mutex, so a sender must allow concurrent calls when the kit has several threads.
struct MailboxHttpsWorkers::Shared {
  explicit Shared(RoadSender s) : sender(std::move(s)) {}
  const RoadSender sender;
  std::mutex mutex;            // guards accepted; held across a post so that numbers follow order
  std::uint64_t accepted = 0;  // jobs the kit has queued so far
};

namespace {

void run_job(MailboxHttpsWorkers::Shared& shared, MailboxHttpsJob& job, std::uint64_t sequence) {
  // A starting value that the sender's attempt replaces. If the sender throws, the path keeps its
  // default, Https, and only the result changes.
  MailboxAttempt attempt{std::unexpected(core::AppError::internal("mailbox HTTPS request failed"))};
  try {
    attempt = shared.sender(job);
  } catch (const std::exception& e) {
    attempt.result = std::unexpected(core::AppError::internal(e.what()));
  }
  // Outside the try block above, so that an exception from the callback is not taken for a failed
  // request; finish logs it instead.
  finish(job, MailboxHttpsOutcome{sequence, std::move(attempt.result), attempt.path});
}

}  // namespace

std::shared_ptr<core::BoundedWorkers> MailboxHttpsWorkers::make_kit(std::size_t threads,
                                                                    std::size_t capacity) {
  return std::make_shared<core::BoundedWorkers>(std::string(kMailboxHttpsThreadPrefix), threads,
                                                capacity);
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::make(
    std::shared_ptr<core::BoundedWorkers> kit, RoadSender sender) {
  // Plain new, because the constructor is private and std::make_shared could not call it.
  return std::shared_ptr<MailboxHttpsWorkers>(
      new MailboxHttpsWorkers(std::move(kit), std::make_shared<Shared>(std::move(sender))));
}

namespace {

// Sends with `settings` (mailbox_https_settings applied), then C-HTTP after a failure, with a
// chunk-size cache that the pool's jobs share.
MailboxHttpsWorkers::RoadSender network_sender(HttpsSettings settings) {
  // Owned through a shared_ptr because std::function may copy the closure: each copy then uses the
  // same cache and keeps it alive while the raw pointer below is in use.
  auto chunk_sizes = std::make_shared<ChttpChunkSizeCache>();
  return [settings = mailbox_https_settings(std::move(settings)),
          chunk_sizes](const MailboxHttpsJob& job) {
    // The roads are worked out from the job's addresses on the worker thread, so submitting costs
    // no address parsing.
    return send_mailbox_request(MailboxRoads::of(job.addresses), job.helper, job.identity,
                                job.request, settings, ChttpContext{chunk_sizes.get()});
  };
}

}  // namespace

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start(HttpsSettings settings,
                                                                std::size_t threads,
                                                                std::size_t capacity) {
  return over(make_kit(threads, capacity), std::move(settings));
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::over(
    std::shared_ptr<core::BoundedWorkers> kit, HttpsSettings settings) {
  return make(std::move(kit), network_sender(std::move(settings)));
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start_with(Sender sender,
                                                                     std::size_t threads,
                                                                     std::size_t capacity) {
  return start_with_roads(
      [sender = std::move(sender)](const MailboxHttpsJob& job) {
        // Wraps the plain sender's result in an attempt, so that both kinds of sender go through
        // the same run_job.
        return MailboxAttempt{sender(job), MailboxJobPath::Https};
      },
      threads, capacity);
}

std::shared_ptr<MailboxHttpsWorkers> MailboxHttpsWorkers::start_with_roads(RoadSender sender,
                                                                           std::size_t threads,
                                                                           std::size_t capacity) {
  return make(make_kit(threads, capacity), std::move(sender));
}

// The waiting jobs end as unavailable, on this thread, outside every lock of the kit.
MailboxHttpsWorkers::~MailboxHttpsWorkers() {
  kit_->stop();
}

void MailboxHttpsWorkers::submit(MailboxHttpsJob job) {
  // Carries the refused job out of the locked block. Its callback may call submit again, which
  // would lock the same non-recursive mutex twice if it ran inside.
  std::optional<core::BoundedWorkers::Refusal> refusal;
  {
    std::lock_guard lock(shared_->mutex);
    // Read before the post and raised only after it succeeds, so refusals leave no gaps: after
    // jobs 0, 1 and 2 and one refusal, the next accepted job is number 3.
    const std::uint64_t sequence = shared_->accepted;
    // The running job holds the kit and the sender, so that destroying the pool never waits
    // for it.
    auto posted = kit_->post([kit = kit_, shared = shared_, job = std::move(job),
                              sequence](core::JobTurn turn) mutable {
      // One closure serves both ends of a job: the kit calls it with Run on a worker, and any
      // other turn answers it as refused, with Full giving the queue-full text and the rest the
      // unavailable text.
      if (turn == core::JobTurn::Run)
        run_job(*shared, job, sequence);
      else
        finish(job,
               refused(turn == core::JobTurn::Full ? kMailboxQueueFull : kMailboxQueueUnavailable));
    });
    if (posted)
      ++shared_->accepted;
    else
      refusal.emplace(std::move(posted.error()));
  }
  // Answered here, on the submitting thread, outside the lock.
  if (refusal)
    refusal->job(refusal->reason);
}

}  // namespace halvo::p2p
