/*
 * Checks, from tables of inputs and wanted results, how a direct address is picked from a list and
 * how a peer's protocol list is matched against single capabilities.
 */
#include "libp2p/predicates.h"

#include <gtest/gtest.h>

namespace halvo::libp2p {
namespace {

TEST(FirstNonCircuitAddress, SkipsRelayedAddresses) {
  const std::string relay =
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit";
  const auto relayed = Multiaddr::parse(relay).value();
  const auto direct = Multiaddr::parse("/ip4/5.6.7.8/tcp/2").value();
  // A bare circuit with no relay in front must be skipped as well.
  const auto circuit_only = Multiaddr::parse("/p2p-circuit").value();
  struct Row {
    const char* name;
    std::vector<Multiaddr> list;
    std::optional<Multiaddr> want;
  };
  const Row rows[] = {
      {"relayed then direct", {relayed, direct}, direct},
      {"direct first", {direct, relayed}, direct},
      {"only circuits", {relayed, circuit_only}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_non_circuit_address(row.list), row.want);
  }
}

TEST(PeerCapabilities, MatchWholeProtocolIdsOnly) {
  using Predicate = bool (*)(std::span<const std::string>);
  struct Row {
    const char* name;
    Predicate predicate;
    std::string id;
  };
  const Row rows[] = {
      {"mailbox", peer_supports_mailbox, "/halvo/mailbox/2.0.0"},
      {"relay hop", peer_supports_relay_hop, "/libp2p/circuit/relay/0.2.0/hop"},
      {"bootstrap", peer_supports_bootstrap, "/halvo/bootstrap/1.1"},
      {"realtime bridge", peer_supports_realtime_bridge, "/halvo/realtime-bridge/1.0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The wanted id comes second, so a predicate that looks only at the first entry fails.
    const std::vector<std::string> with{"/ipfs/id/1.0.0", row.id};
    EXPECT_TRUE(row.predicate(with));
    // Near misses: last character cut, a path segment added, a trailing space, and the first six
    // characters replaced, which turns "/halvo/mailbox/2.0.0" into "/HALVO/mailbox/2.0.0".
    const std::vector<std::string> near{row.id.substr(0, row.id.size() - 1), row.id + "/x",
                                        row.id + " ", "/HALVO" + row.id.substr(6)};
    EXPECT_FALSE(row.predicate(near));
    EXPECT_FALSE(row.predicate({}));
  }
  // Differs from the hop id only in its last segment.
  const std::vector<std::string> stop{"/libp2p/circuit/relay/0.2.0/stop"};
  EXPECT_FALSE(peer_supports_relay_hop(stop));
}

}  // namespace
}  // namespace halvo::libp2p
