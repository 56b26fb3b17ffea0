// Which helper node takes the node's mailbox traffic over HTTPS, and through which of its
// addresses: the helper of the HTTPS route lease while the lease is live and the helper usable,
// else the first candidate with endpoints that is not cooling down, else (when allowed) a cooled
// one in rotation. Without lease mode the first candidate with endpoints is taken, cool-downs and
// lease unread. Every decision is logged on the target "connection_manager".
//
// Runs on the node strand; reads the stored helper records for their endpoints.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::milliseconds kHttpsMailboxLeaseTtl{90000};

struct HttpsMailboxRoute {
  address::PeerId helper;
  std::vector<address::Multiaddr> endpoints;  // TLS WebSocket addresses, in collection order
};

// `candidates` in the caller's order of preference. The lease is only ever cleared here (expired,
// helper not a candidate, without endpoints or cooled), never set or extended.
[[nodiscard]] std::optional<HttpsMailboxRoute> select_https_mailbox_route(
    NodeState& state, const std::filesystem::path& profile_dir,
    std::vector<address::PeerId> candidates, std::string_view reason, bool allow_cooled,
    bool lease_mode);

}  // namespace halvo::p2p
