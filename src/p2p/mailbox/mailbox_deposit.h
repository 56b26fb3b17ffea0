// Deposits at a mailbox host: a sealed message (or a delivery receipt) for a recipient that no
// live route reaches, kept by the host until the recipient drains it or the item's lifetime ends.
//
// The put goes over "/halvo/mailbox/2.0.0" to the chosen host when a connection to it is up,
// else as a signed HTTPS request to the host's "/mailbox" endpoint (mailbox_https_jobs.h). A
// depositor that waits is answered by the host's put_ack (mailbox_events.h, or the HTTPS job):
// accepted gives the item's lifetime and the delivery path; a refusal or a failure drops the
// reply unanswered.
//
// Runs on the node strand; the store reads of the command arms run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// The delivery path index a mailbox deposit reports when the host keeps the item for the
// recipient to fetch.
inline constexpr std::size_t kTransitDeliveryPathIndex = 10;
// The own protocol member that speaks to mailbox hosts.
inline constexpr std::string_view kMailboxMember = "mailbox";

// Deposits `payload` (a JSON mailbox payload) for `recipient`. With `reply`, the depositor is
// answered as above, or PeerNotReachable at once when no mailbox host with an endpoint is known.
// `failure_token` (the outbox drain's number) makes the failed HTTPS deposits of one drain
// count once against the host; none draws a fresh one.
void deposit_mailbox_message(NodeContext& ctx, const PeerId& recipient, std::string message_id,
                             std::string payload, MailboxMode mode, std::uint32_t attempt,
                             std::optional<MailboxDepositReply> reply,
                             std::optional<std::uint64_t> failure_token = std::nullopt);

// The arms of DepositMailboxMessage and QueryHttpsMailboxRoute.
Task<void> deposit_mailbox_command(NodeContext& ctx, DepositMailboxMessage command);
void query_https_mailbox_route(NodeContext& ctx, QueryHttpsMailboxRoute command);

}  // namespace halvo::p2p
