// Mailbox requests (a put that deposits an item, a get that drains the node's items) sent to a
// helper node over signed HTTPS: the body is the signed helper request of the mailbox kind over
// the request's compact JSON, POSTed to "/mailbox" with the bounded client; the answer body is
// read as a WebRtcMailboxResponse (put_ack or signals), which the caller interprets.
//
// Failure texts: the client's own text, then " [timeout=<bool>, connect=<bool>, status=<n>]"
// (status 0 when no answer status caused it), so that the node can sort failures by kind.
//
// Blocking: call only on a mailbox worker thread (mailbox_https_workers.h). Safe on several
// threads at once; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "address/multiaddr.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "libp2p/identity.h"
#include "p2p/base/https_client.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"

namespace halvo::p2p {

// Each HTTPS attempt of a mailbox job gets this long, sending and the answer body included.
inline constexpr std::chrono::milliseconds kMailboxHttpsTimeLimit{3000};
// A drain answer holds every waiting item, so it may be larger than other helper answers.
inline constexpr std::size_t kMailboxHttpsAnswerCap = std::size_t{8} << 20;  // 8 MiB

// `settings` with the mailbox path's limits: the answer cap and the time limit above, never
// longer than the limits `settings` already has.
[[nodiscard]] HttpsSettings mailbox_https_settings(HttpsSettings settings);

// `text` followed by the bracketed kind of `failure`.
[[nodiscard]] std::string http_error_text(std::string_view text, const HttpsFailure& failure);

// Sends `request` to `url`. Errors: the signer's; Internal with http_error_text otherwise
// (answer status 300 or above, transport, TLS, time limit, over-long or undecodable answer).
[[nodiscard]] core::Result<records::WebRtcMailboxResponse> send_mailbox_https_request_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const HttpsSettings& settings,
    const core::Clock& clock = core::SystemClock::instance());

// The same to the "/mailbox" endpoint of the helper's addresses; PeerNotReachable (nothing is
// signed or sent) when none of them is an HTTPS endpoint.
[[nodiscard]] core::Result<records::WebRtcMailboxResponse> send_mailbox_https_request(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const HttpsSettings& settings,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::p2p
