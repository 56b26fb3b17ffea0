// Asking one TURN helper node for credentials, from a collection's own short-lived thread: first
// the signed request as JSON over HTTPS to the helper's "/turn/credentials", then, when that
// fails, directly over "/halvo/turn-credentials/1.0.0" from a throw-away libp2p endpoint with a
// fresh random identity (so the helper does not learn this node's peer id), each under its own
// time limit. Only granted credentials come back as a success: a refusal is the error
// "turn credentials rejected: " followed by the reason, or "rejected".
//
// Blocking: never call on the node strand.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "p2p/https/https_client.h"
#include "records/turn_credentials.h"

namespace halvo::p2p {

inline constexpr std::string_view kTurnCredentialsPath = "/turn/credentials";
inline constexpr std::chrono::seconds kTurnCredentialsLimit{3};

// POSTs the request JSON to `url`. Errors: Internal with the client's or the reader's text, or
// with the rejection text.
[[nodiscard]] core::Result<records::TurnCredentialsResponse> fetch_turn_credentials_at(
    const std::string& url, const records::TurnCredentialsRequest& request,
    const HttpsSettings& settings);
// The same to the HTTPS endpoint of the helper's addresses; PeerNotReachable (nothing sent) when
// none of them is one.
[[nodiscard]] core::Result<records::TurnCredentialsResponse> fetch_turn_credentials(
    const std::vector<address::Multiaddr>& addrs, const records::TurnCredentialsRequest& request,
    const HttpsSettings& settings);

// The addresses a direct request dials, best first: the TLS WebSocket ones, then those on TCP
// port 443, then the other TCP ones; each group in the given order. Addresses without TCP are
// left out.
[[nodiscard]] std::vector<address::Multiaddr> turn_dial_addresses(
    const std::vector<address::Multiaddr>& addrs);

// The direct request. Errors: PeerNotReachable without a TCP address; Internal "direct TURN
// credentials request timed out" past the limit; Internal with the dial's, the request's or the
// rejection text otherwise.
[[nodiscard]] core::Result<records::TurnCredentialsResponse>
request_turn_credentials_direct_blocking(const address::PeerId& helper,
                                         const std::vector<address::Multiaddr>& addrs,
                                         const records::TurnCredentialsRequest& request,
                                         std::chrono::milliseconds limit);

// HTTPS first, then the direct request; the answer, or the text of the last failure.
[[nodiscard]] std::variant<records::TurnCredentialsResponse, std::string> ask_turn_node(
    const address::PeerId& helper, const std::vector<address::Multiaddr>& addrs,
    const records::TurnCredentialsRequest& request, const HttpsSettings& settings);

}  // namespace halvo::p2p
