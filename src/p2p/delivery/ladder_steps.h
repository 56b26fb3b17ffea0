// The self-contained steps of the route ladder: the WebRTC step (an open session, or one opened
// for this message), the question whether any mailbox host is known, and the mailbox deposit.
// Each posts one request with a fresh reply, waits for it with its limit, and turns every way
// of getting no answer into a defined result.
//
// Threading: the worker's strand; the store steps of the deposit run inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "p2p/base/context.h"
#include "p2p/delivery/ladder_links.h"
#include "p2p/delivery/outbox_job.h"
#include "p2p/delivery/peer_pacing.h"
#include "p2p/delivery/worker_connection.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

class AttachmentStreamTasks;

inline constexpr std::chrono::seconds kPeerWakeStepBudget{15};
inline constexpr std::chrono::seconds kScheduledStepBudget{35};
inline constexpr std::chrono::seconds kIfConnectedWait{15};
inline constexpr std::chrono::seconds kRealtimeBridgeWait{9};
inline constexpr std::chrono::seconds kRouteQueryWait{2};
inline constexpr std::chrono::seconds kMailboxDepositWait{32};
// A frame queued on a bridge waits this long for the recipient's receipt.
inline constexpr std::chrono::seconds kBridgeReceiptWait{90};
// Receipt waits of a deposit whose mailbox named none.
inline constexpr std::int64_t kOfflineDepositWaitSeconds = 900;
inline constexpr std::int64_t kTransitDepositWaitSeconds = 180;

inline constexpr std::string_view kCommandChannelClosed = "swarm_command_channel_closed";
inline constexpr std::string_view kNoAnswerRetryWake =
    "existing_session_open_or_strong_network_event";

// What every attempt of one worker shares.
struct LadderContext {
  std::filesystem::path profile_dir;
  const core::Clock* clock = &core::SystemClock::instance();
  LadderLinks links;
  AnswerWait wait;
  UiEventSink ui_events;
  std::shared_ptr<WorkerConnection> connection;  // for the outcomes; none: each opens its own
  // The node's store connections, for the ladder's other store steps; none: each opens its own.
  std::shared_ptr<storage::StorePool> stores;
  // The attachment chunk streams, each its own task; without them an acknowledged message whose
  // attachment needs chunks stays pending on the retry ladder.
  std::shared_ptr<AttachmentStreamTasks> chunk_streams;
  // The holds of peers that answered "not now"; none: such a row waits the first hold.
  std::shared_ptr<PeerPacing> pacing;
};

// The peer id for logs: its first 6 and last 4 characters when it is longer than 12.
[[nodiscard]] std::string short_peer_id(const PeerId& peer);

// Failed "swarm_command_channel_closed" when the node has stopped; Deferred
// (AttemptWindowElapsed, 0, "existing_session_open_or_strong_network_event") when no answer
// came within `budget`; otherwise the node's answer.
Task<WebRtcDirectOutcome> try_webrtc_direct(const LadderContext& ctx, const OutboxJob& job,
                                            records::DirectRequest request,
                                            std::chrono::seconds budget, bool existing_only);

// False when the node has stopped or gave no answer within 2 s.
Task<bool> query_https_mailbox_route(const LadderContext& ctx);

// Accepted when the node answered with success within 32 s; the row then waits for the
// mailbox's receipt and "outbox-changed" reports "pending" (both only when the store works,
// which does not change the answer).
Task<bool> mailbox_deposit(const LadderContext& ctx, const OutboxJob& job,
                           records::DirectRequest request, std::uint64_t drain_number,
                           MailboxMode mode);

}  // namespace halvo::p2p
