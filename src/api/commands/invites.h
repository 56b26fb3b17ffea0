// The own invite string: which of the node's addresses it carries (at most one direct and one
// relayed route), the two address classifiers that order addresses, and the invite commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/app_port.h"
#include "api/context.h"
#include "core/app_error.h"
#include "shell/shell.h"
#include "storage/bootstrap_nodes.h"
#include "storage/identity.h"

namespace halvo::api {

// A listen address that is never offered: it holds "/ip4/0.0.0.0/", "/ip4/127.", "/ip6/::/",
// "/ip6/::1/" or "/ip6/fe80:" (plain text tests, slashes included).
[[nodiscard]] bool is_local_listen_address(std::string_view text);

// Lower is better: 0 TCP on a private IP, 1 other TCP, 2 no TCP, 3 not an address, 4 relayed
// (decided as soon as the /p2p-circuit component is met).
[[nodiscard]] int multiaddr_route_class(std::string_view text);

// Lower is better, 0 to 7 by public or not, TCP 443 (plain, then WebSocket), other TCP, no TCP;
// 8 for a text that is not an address. The text is returned with the class, so that sorting the
// results orders by class, then by text.
[[nodiscard]] std::pair<int, std::string> multiaddr_reach_class(std::string_view text);

// What the relayed-route choice knows of one relay that is a usable bootstrap node.
struct BootstrapRouteRank {
  int trust_group = 4;
  bool no_last_seen = true;
  std::int64_t negated_last_seen = 0;
  std::int64_t failures_minus_successes = 0;
};
using BootstrapRankTable = std::map<std::string, BootstrapRouteRank, std::less<>>;
using ReservationRankTable = std::map<std::string, int, std::less<>>;

[[nodiscard]] BootstrapRankTable bootstrap_rank_table(
    const std::vector<storage::BootstrapNodeView>& nodes);
[[nodiscard]] ReservationRankTable reservation_rank_table(
    const std::vector<NodeRelayReservation>& reservations);

// (reservation rank, trust group, no last seen, negated last seen, failures - successes, relay
// peer id, address); none when the address is no relayed TCP address with a relay peer id.
using RelayRouteKey =
    std::tuple<int, int, bool, std::int64_t, std::int64_t, std::string, std::string>;
[[nodiscard]] std::optional<RelayRouteKey> relay_route_key(
    std::string_view address, const BootstrapRankTable& bootstrap,
    const ReservationRankTable& reservations);

// The route texts an invite carries: the best direct listen address, then the best relayed one.
[[nodiscard]] std::vector<std::string> choose_invite_routes(
    const std::vector<std::string>& listen_addresses, const BootstrapRankTable& bootstrap,
    const ReservationRankTable& reservations);

// The own invite string with the routes chosen from the running node's addresses.
[[nodiscard]] core::Result<std::string> select_invite_routes(
    CommandContext& context, const storage::UnlockedSession& session);
// The same from the node's view as the caller read it (get_my_profile reads it once for its
// whole answer).
[[nodiscard]] core::Result<std::string> select_invite_routes(
    CommandContext& context, const storage::UnlockedSession& session, const NodeView& node);
// The slot under which select_invite_routes keeps the helper nodes' ranks (store_read_cache.h):
// it holds a BootstrapRankTable at a store key when the ranks were read at that state.
inline constexpr std::string_view kInviteBootstrapRanksSlot = "invite_bootstrap_ranks";

void generate_invite_string(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
void generate_invite_with_routing(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);

}  // namespace halvo::api
