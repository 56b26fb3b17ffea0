// Asking one TURN helper node for credentials, from a job of the node's WebRTC workers: first
// the signed request as JSON over HTTPS to the helper's "/turn/credentials", then, when that
// fails, directly over "/halvo/turn-credentials/1.0.0" from a throw-away libp2p endpoint with a
// fresh random identity (so the helper does not learn this node's peer id), each under its own
// time limit.
//
// The fetch_turn_credentials* and request_turn_credentials_direct_blocking forms give only
// granted credentials as a success: a refusal is the error "turn credentials rejected: "
// followed by the reason, or "rejected". The *_answer forms and ask_turn_node give the node's
// answer as it stands, a refusal with its reason too: a node that refused over HTTPS has
// answered, and is not asked again directly.
//
// Blocking: never call on the node strand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "p2p/base/https_client.h"
#include "records/turn_credentials.h"

namespace halvo::p2p {

inline constexpr std::string_view kTurnCredentialsPath = "/turn/credentials";
inline constexpr std::chrono::seconds kTurnCredentialsLimit{3};

// POSTs the request JSON to `url`; the answer, granted or refused. Errors: Internal with the
// client's or the reader's text.
[[nodiscard]] core::Result<records::TurnCredentialsResponse> fetch_turn_answer_at(
    const std::string& url, const records::TurnCredentialsRequest& request,
    const HttpsSettings& settings);
// The same to the HTTPS endpoint of the helper's addresses; PeerNotReachable (nothing sent) when
// none of them is one.
[[nodiscard]] core::Result<records::TurnCredentialsResponse> fetch_turn_answer(
    const std::vector<address::Multiaddr>& addrs, const records::TurnCredentialsRequest& request,
    const HttpsSettings& settings);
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

// The direct request; the answer, granted or refused. Errors: PeerNotReachable without a TCP
// address; Internal "direct TURN credentials request timed out" past the limit; Internal with the
// dial's or the request's text otherwise.
[[nodiscard]] core::Result<records::TurnCredentialsResponse> request_turn_answer_direct_blocking(
    const address::PeerId& helper, const std::vector<address::Multiaddr>& addrs,
    const records::TurnCredentialsRequest& request, std::chrono::milliseconds limit);
// The same, with a refusal as the rejection error.
[[nodiscard]] core::Result<records::TurnCredentialsResponse>
request_turn_credentials_direct_blocking(const address::PeerId& helper,
                                         const std::vector<address::Multiaddr>& addrs,
                                         const records::TurnCredentialsRequest& request,
                                         std::chrono::milliseconds limit);

// Whom a collection asks for: the peer offered to (outbound), or the offer's sender (inbound,
// the answer's collection). Names the debug line of a failed HTTPS request.
struct TurnAskParty {
  bool inbound = false;
  address::PeerId other;
};

// The two requests of one ask, each giving the node's answer or the request's error.
struct TurnAskSteps {
  std::function<core::Result<records::TurnCredentialsResponse>()> https;
  std::function<core::Result<records::TurnCredentialsResponse>()> direct;
};

// HTTPS first; only when it brings no answer, the direct request. The answer (a refusal too), or
// the text of the direct request's failure.
[[nodiscard]] std::variant<records::TurnCredentialsResponse, std::string> ask_turn_node_with(
    const TurnAskSteps& steps, const TurnAskParty& party, const address::PeerId& helper);
// The same over the real requests, each within 3 s (`settings` gives the CA bundle; its limits
// are capped at that).
[[nodiscard]] std::variant<records::TurnCredentialsResponse, std::string> ask_turn_node(
    const address::PeerId& helper, const std::vector<address::Multiaddr>& addrs,
    const records::TurnCredentialsRequest& request, const HttpsSettings& settings,
    const TurnAskParty& party);

}  // namespace halvo::p2p
