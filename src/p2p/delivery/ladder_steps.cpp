#include "p2p/delivery/ladder_steps.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "p2p/delivery/outcome_handling.h"
#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// The delivery paths a mailbox may name; any other index is read as plain HTTPS.
storage::DeliveryPath deposit_path(std::size_t index) {
  if (index == static_cast<std::size_t>(storage::DeliveryPath::CryptoHttp))
    return storage::DeliveryPath::CryptoHttp;
  if (index == static_cast<std::size_t>(storage::DeliveryPath::Transit))
    return storage::DeliveryPath::Transit;
  return storage::DeliveryPath::Https;
}

}  // namespace

std::string short_peer_id(const PeerId& peer) {
  const std::string text = peer.to_string();
  if (text.size() <= 12)
    return text;
  return text.substr(0, 6) + "…" + text.substr(text.size() - 4);
}

Task<WebRtcDirectOutcome> try_webrtc_direct(const LadderContext& ctx, const OutboxJob& job,
                                            records::DirectRequest request,
                                            std::chrono::seconds budget, bool existing_only) {
  core::log_info(kLog, "outbox trying webrtc direct route",
                 {{"message_id", job.message_id},
                  {"target_peer_id", short_peer_id(job.recipient_peer)},
                  {"existing_only", existing_only}});
  WebRtcDirectAsk asked{job.recipient_addresses, std::move(request), job.recipient_peer,
                        existing_only};
  auto post = [&](core::ReplySender<WebRtcDirectOutcome> reply) {
    return ctx.links.send_webrtc_direct(std::move(asked), std::move(reply));
  };
  auto asking = ask<WebRtcDirectOutcome>(post, budget, ctx.wait);
  Asked<WebRtcDirectOutcome> answer = co_await std::move(asking);
  if (!answer.posted)
    co_return WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{std::string(kCommandChannelClosed)}};
  if (!answer.answer) {
    co_return WebRtcDirectOutcome{WebRtcDirectOutcome::Deferred{
        WebRtcDeferReason::AttemptWindowElapsed, 0, std::string(kNoAnswerRetryWake)}};
  }
  co_return std::move(*answer.answer);
}

Task<bool> query_https_mailbox_route(const LadderContext& ctx) {
  auto post = [&](core::ReplySender<bool> reply) {
    return ctx.links.query_https_mailbox_route(std::move(reply));
  };
  auto asking = ask<bool>(post, kRouteQueryWait, ctx.wait);
  Asked<bool> answer = co_await std::move(asking);
  co_return answer.answer.value_or(false);
}

Task<bool> mailbox_deposit(const LadderContext& ctx, const OutboxJob& job,
                           records::DirectRequest request, std::uint64_t drain_number,
                           MailboxMode mode) {
  using Answer = core::Result<MailboxDepositAnswer>;
  // The low 32 bits of the retry count number the deposit attempts.
  MailboxDepositAsk asked{job.message_id,
                          std::move(request),
                          job.recipient_peer,
                          drain_number,
                          static_cast<std::uint32_t>(job.retry_count),
                          mode};
  auto post = [&](core::ReplySender<Answer> reply) {
    return ctx.links.deposit_mailbox_message(std::move(asked), std::move(reply));
  };
  auto asking = ask<Answer>(post, kMailboxDepositWait, ctx.wait);
  Asked<Answer> answer = co_await std::move(asking);
  if (!answer.posted)
    co_return false;
  if (!answer.answer || !*answer.answer) {
    // The error in its diagnostic form (variant name and detail), as a log reader sorts them.
    const std::string result =
        !answer.answer ? std::string("no answer within budget") : answer.answer->error().debug();
    core::log_warn(kLog, "mailbox deposit did not return an accepted result within budget",
                   {{"message_id", job.message_id},
                    {"mailbox_mode", mailbox_mode_name(mode)},
                    {"result", result}});
    co_return false;
  }
  const MailboxDepositAnswer accepted = **answer.answer;
  auto db = storage::borrow_db(ctx.stores.get(), ctx.profile_dir);
  if (!db)
    co_return true;
  std::int64_t wait = accepted.wait_seconds;
  if (wait < 1) {
    wait = mode == MailboxMode::OfflineStoreAndForward ? kOfflineDepositWaitSeconds
                                                       : kTransitDepositWaitSeconds;
  }
  const auto next = ctx.clock->wall_now() + std::chrono::seconds(wait);
  auto marked = storage::mark_outbox_row_mailbox_wait(
      *db, job.row_id, deposit_path(accepted.delivery_path_index), next, *ctx.clock);
  if (marked && *marked) {
    core::log_info(kLog, "mailbox deposit acknowledged; direct retries paused pending receipt",
                   {{"message_id", job.message_id},
                    {"wait_seconds", wait},
                    {"mailbox_mode", mailbox_mode_name(mode)}});
  }
  if (marked)
    emit_outbox_changed(ctx.ui_events, **db, job.chat_id, job.message_id, "pending");
  co_return true;
}

}  // namespace halvo::p2p
