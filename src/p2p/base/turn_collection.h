// TURN credential collection for a WebRTC data session: before the node offers a session (or
// answers an inbound offer) it asks the TURN-capable helper nodes it knows, one at a time, for
// relay credentials, so that the session can fall back to a relay. The whole state of one
// collection travels in its context; each node's result moves the collection on (the next node
// is asked) or ends it (the session starts, or the answer goes out, with what was collected: at
// worst the STUN list alone). At most 3 TURN servers are collected; each node is asked once.
//
// The functions here are the decisions of that chain; they touch no node state and do no I/O,
// so the node strand runs them as each result comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/sdp_turn_peers.h"
#include "records/turn_credentials.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

inline constexpr std::size_t kTurnServerLimit = 3;
// The longest a TURN hint record is kept, whatever lifetime the credentials have.
inline constexpr std::chrono::seconds kTurnHintMaxLifetime{600};

// A TURN node's answer to a credentials request.
using TurnCredentialsResponse = records::TurnCredentialsResponse;

struct TurnCandidate {
  address::PeerId peer;
  std::vector<address::Multiaddr> addrs;
};

// The first usable credentials of a collection, handed on with the session's signals.
struct TurnHintRecord {
  std::vector<std::string> turn_urls;
  std::string created_at;  // RFC 3339
  std::string expires_at;  // created_at plus min(ttl, 600 s)
  std::string turn_peer_id;
  std::optional<std::string> mailbox_peer_id;  // never set by the collection itself

  friend bool operator==(const TurnHintRecord&, const TurnHintRecord&) = default;
};

// One collection: for an outbound session (`target` is the peer offered to) or for the answer to
// an inbound offer (`target` is the offer's sender).
struct TurnCollectionContext {
  bool inbound = false;
  address::PeerId target;
  std::vector<address::Multiaddr> target_addrs;
  std::optional<TurnCandidate> current;  // none before the first node is asked
  std::deque<TurnCandidate> remaining;
  std::vector<IceServerEntry> ice_servers;  // starts as the STUN list
  std::vector<TurnNodeUrls> annotations;
  std::optional<TurnHintRecord> hint;
  // The signed request every node of this collection is asked with.
  std::optional<records::TurnCredentialsRequest> request{};
  // Inbound: the checked offer the answer is for.
  std::optional<records::WebRtcSignalOffer> offer{};
};

// ---- ICE server entries from credentials ----
// The entry of an answer: its turn:/turns: URLs whose host is an IP address when there are any,
// else all of its URLs; none without a URL, a user name or a credential.
[[nodiscard]] std::optional<IceServerEntry> turn_credentials_to_ice_server(
    const TurnCredentialsResponse& response);
// The entry without the URLs whose lower-cased text holds "transport=tcp" (data sessions relay
// over UDP only); none when no URL is left.
[[nodiscard]] std::optional<IceServerEntry> drop_tcp_turn_urls(IceServerEntry entry);
// Appends the entry unless one with the same set of URLs is there; whether it appended.
bool collect_turn_servers(std::vector<IceServerEntry>& list, const IceServerEntry& entry);
// The entries that carry a credential (the STUN entries do not).
[[nodiscard]] std::size_t turn_server_count(const std::vector<IceServerEntry>& list);
// The hint record of an accepted answer with at least one URL and a positive lifetime.
[[nodiscard]] std::optional<TurnHintRecord> build_turn_hint_record(
    std::string_view turn_peer_id, const TurnCredentialsResponse& response,
    std::chrono::system_clock::time_point now);

// ---- the chain ----
// What the collection does next: ask `context.current` (which the step has already made the
// next node), or finish with `reason` (start the session, or send the answer).
struct TurnCollectionStep {
  bool ask_next = false;
  std::string reason;
};

// A collection that starts with `candidates`: asks the first, or finishes at once without any
// ("turn_candidates_exhausted").
[[nodiscard]] TurnCollectionStep start_turn_collection(TurnCollectionContext& context,
                                                       std::deque<TurnCandidate> candidates);
// The current node failed for `reason`: the next candidate is asked, else the collection
// finishes with that reason.
[[nodiscard]] TurnCollectionStep try_next_turn_node(TurnCollectionContext& context,
                                                    std::string reason);
// One node's result (its answer or the error text of its requests).
[[nodiscard]] TurnCollectionStep apply_turn_credentials_result(
    TurnCollectionContext& context,
    const std::variant<TurnCredentialsResponse, std::string>& result,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
