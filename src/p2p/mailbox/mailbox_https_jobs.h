// The node's mailbox work sent over HTTPS: turning a put or a get into a job for the mailbox
// HTTPS workers (link/mailbox_https_workers.h), answering a waiting depositor from the job, and
// the node's handling of each job's outcome (MailboxHttpsJobDone): host health and parking,
// the HTTPS route lease; the drained items and the settled signal puts are handed back to the
// node's router (node/drained_mailbox_items.h), which passes them to their domains.
//
// A depositor that waits is answered by the job itself when the host accepted the put: the
// item's lifetime and the path "transit" for a stored offline message, else "https" (or
// "crypto_http"); a refusal or any failure drops the reply unanswered, so the outbox row stays
// queued for its next attempt.
//
// Failures are sorted into classes (failure_class) for the logs and the lease; failures of
// jobs that share a failure token count once against a host, and a failure of a job older than
// the host's newest success is ignored. A job the local queue refused never touches health.
//
// Runs on the node strand, except reply_https_put_accepted, which runs on a worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/link/mailbox_https_workers.h"
#include "p2p/mailbox/https_mailbox_route.h"
#include "records/mailbox_request.h"

namespace halvo::p2p {

inline constexpr std::size_t kHttpsDeliveryPathIndex = 8;
inline constexpr std::size_t kCryptoHttpDeliveryPathIndex = 9;

// A fresh failure token for one round of mailbox jobs. Tokens have the top bit set, so that
// they never equal the outbox's drain numbers, which also serve as tokens.
[[nodiscard]] std::uint64_t draw_mailbox_failure_token(NodeState& state);

// Queues `request` for `route`'s helper. Nothing is queued (a reply is dropped) when the route
// has no endpoints. `signal_session` names the session of an own WebRTC signal being deposited;
// the host's answer settles it (webrtc/signal_deposit.h).
void enqueue_https_mailbox_request(NodeContext& ctx, HttpsMailboxRoute route,
                                   records::WebRtcMailboxRequest request,
                                   std::uint64_t failure_token,
                                   std::optional<MailboxDepositReply> reply,
                                   std::int64_t ttl_seconds, MailboxMode mode,
                                   std::optional<core::Uuid> signal_session = std::nullopt);

// Answers `reply` when the outcome is an accepted put_ack and returns nothing; otherwise hands
// the reply back unused.
[[nodiscard]] std::optional<MailboxDepositReply> reply_https_put_accepted(
    const MailboxHttpsOutcome& outcome, std::optional<MailboxDepositReply> reply,
    std::int64_t ttl_seconds, MailboxMode mode);

// The class of a failed job: "no_wss_endpoint", "crypto_http_failed", "request_timeout",
// "request_connect_error", "request_dns_error", "request_tls_error", "http_status_error",
// "body_decode_error", "request_transport_error", "internal_request_error" or
// "unexpected_error".
[[nodiscard]] std::string_view mailbox_failure_class(const core::AppError& error,
                                                     std::uint8_t route);

[[nodiscard]] std::string_view mailbox_route_name(std::uint8_t route);

// What a job's outcome leaves to the domains above the mailbox.
struct MailboxHttpsHandoff {
  // The put of an own WebRTC signal was answered: its session, and whether the host took it.
  std::optional<core::Uuid> settled_signal_session;
  bool signal_accepted = false;
  // The items a get brought back, in the host's order.
  struct Drained {
    PeerId host;
    std::vector<records::WebRtcMailboxItem> items;
    // The get was a message drain: it is followed up (follow_up_message_drain) once the items
    // are handled.
    bool message_drain = false;
  };
  std::optional<Drained> drained;
};

// The mailbox's part of the arm of MailboxHttpsJobDone: host health, the lease and the logs.
Task<MailboxHttpsHandoff> apply_mailbox_https_job_done(NodeContext& ctx, MailboxHttpsJobDone done);

}  // namespace halvo::p2p
