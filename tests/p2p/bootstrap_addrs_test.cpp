// Dial addresses of the stored helper nodes, read from a real profile database.
#include "p2p/base/bootstrap_addrs.h"

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;
using testing::texts;

TEST(BootstrapDialBases, PlainTcp443GivesWayToTlsWhenTheNodeOffersTurn) {
  storage::BootstrapNodeView node;
  // Five texts give three bases: the first loses its peer id suffix, "junk" does not parse, and
  // the last has nothing left to dial once its peer id is cut.
  node.multiaddrs = {"/dns4/h.example/tcp/443/tls/ws/p2p/" + test_peer(1).to_string(),
                     "/dns4/h.example/tcp/443", "/dns4/h.example/udp/443/quic-v1", "junk",
                     "/p2p/" + test_peer(1).to_string()};
  EXPECT_EQ(texts(bootstrap_node_dial_bases(node)),
            (std::vector<std::string>{"/dns4/h.example/tcp/443/tls/ws", "/dns4/h.example/tcp/443",
                                      "/dns4/h.example/udp/443/quic-v1"}));
  // One TURN endpoint is enough to drop the plain /tcp/443 base. TLS on the same TCP port and QUIC
  // on UDP 443 both stay.
  node.turn_endpoints.push_back({{"turn:h.example:3478"}, std::nullopt});
  EXPECT_EQ(texts(bootstrap_node_dial_bases(node)),
            (std::vector<std::string>{"/dns4/h.example/tcp/443/tls/ws",
                                      "/dns4/h.example/udp/443/quic-v1"}));
}

class BootstrapAddrsTest : public testing::ProfileStore {};

TEST_F(BootstrapAddrsTest, TargetsAreUsableCutDedupedAndInDialOrder) {
  const auto a = test_peer(1);
  const auto b = test_peer(2);
  // The first two texts become the same address once the peer id is cut, so n1 yields two targets
  // from three texts.
  add_bootstrap("n1", a,
                {"/ip4/203.0.113.1/tcp/4001/p2p/" + a.to_string(), "/ip4/203.0.113.1/tcp/4001",
                 "/ip4/203.0.113.1/udp/443/quic-v1"});
  add_bootstrap("n2", b, {"/ip4/198.51.100.1/tcp/443"});
  add_bootstrap("n3", test_peer(3), {"/ip4/198.51.100.9/tcp/1"});
  // n3 and n4 have dialable addresses, so only the blocked mark and the unreadable peer id can
  // keep them out. The rows are added valid and then changed in the table.
  exec("UPDATE bootstrap_nodes SET blocked_at = '2026-01-01T00:00:00+00:00' WHERE id = 'n3'");
  add_bootstrap("n4", test_peer(4), {"/ip4/198.51.100.8/tcp/1"});
  exec("UPDATE bootstrap_nodes SET peer_id = 'not-a-peer' WHERE id = 'n4'");

  const auto all = list_bootstrap_dial_targets(dir_, std::nullopt, clock_);
  // Dial order runs across nodes, not node by node: n2's TCP 443 address falls between n1's QUIC
  // address and its TCP 4001 one.
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].addr.to_string(), "/ip4/203.0.113.1/udp/443/quic-v1");
  EXPECT_EQ(all[1].addr.to_string(), "/ip4/198.51.100.1/tcp/443");
  EXPECT_EQ(all[1].peer, b);
  EXPECT_EQ(all[2].addr.to_string(), "/ip4/203.0.113.1/tcp/4001");

  EXPECT_EQ(list_bootstrap_dial_targets(dir_, b, clock_).size(), 1U);
  // The stored address comes first, then the passed ones. The loopback address is dropped, and the
  // other loses its peer id suffix.
  EXPECT_EQ(texts(bootstrap_dial_addrs_for_peer(
                dir_, b,
                {ma("/ip4/127.0.0.1/tcp/1"), ma("/ip4/198.51.100.2/tcp/443/p2p/" + b.to_string())},
                clock_)),
            (std::vector<std::string>{"/ip4/198.51.100.1/tcp/443", "/ip4/198.51.100.2/tcp/443"}));
}

// The fixture's clock must stand between the two expiry dates used here, 2026-02-01 and
// 2026-04-01, for one node to count as expired and the other as fresh.
TEST_F(BootstrapAddrsTest, ExpiredNodesServeOnlyWhenAllHaveExpired) {
  add_bootstrap("old", test_peer(1), {"/ip4/203.0.113.1/tcp/1"});
  exec("UPDATE bootstrap_nodes SET expires_at = '2026-02-01T00:00:00+00:00' WHERE id = 'old'");
  EXPECT_EQ(list_bootstrap_dial_targets(dir_, std::nullopt, clock_).size(), 1U);
  add_bootstrap("new", test_peer(2), {"/ip4/203.0.113.2/tcp/1"});
  exec("UPDATE bootstrap_nodes SET expires_at = '2026-04-01T00:00:00+00:00' WHERE id = 'new'");
  // The expired node was returned while it was alone; one fresh node is enough to shut it out.
  const auto fresh = list_bootstrap_dial_targets(dir_, std::nullopt, clock_);
  ASSERT_EQ(fresh.size(), 1U);
  EXPECT_EQ(fresh[0].peer, test_peer(2));

  // An expiry that is no time counts as no expiry, as the store's listing of usable rows has it:
  // the node and the commands see the same rows.
  add_bootstrap("odd", test_peer(3), {"/ip4/203.0.113.3/tcp/1"});
  exec("UPDATE bootstrap_nodes SET expires_at = 'soon' WHERE id = 'odd'");
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db);
  auto listed = storage::list_usable_bootstrap_nodes(*db, clock_);
  ASSERT_TRUE(listed);
  // The two rows are "new" and "odd"; "old" stays out because usable rows exist.
  EXPECT_EQ(listed->size(), 2U);
  EXPECT_EQ(list_bootstrap_dial_targets(dir_, std::nullopt, clock_).size(), listed->size());
}

TEST_F(BootstrapAddrsTest, CircuitsThroughOneRelay) {
  const auto relay = test_peer(1);
  const auto target = test_peer(9);
  // The TCP address is stored first, yet the circuits below come out with QUIC first, so they
  // follow dial order too.
  add_bootstrap("r", relay, {"/ip4/203.0.113.1/tcp/4001", "/ip4/203.0.113.1/udp/443/quic-v1"});
  add_bootstrap("other", test_peer(2), {"/ip4/203.0.113.2/tcp/4001"});
  const auto r = relay.to_string();
  const auto t = target.to_string();
  EXPECT_EQ(texts(bootstrap_relay_circuit_addrs(dir_, relay, target, clock_)),
            (std::vector<std::string>{
                "/ip4/203.0.113.1/udp/443/quic-v1/p2p/" + r + "/p2p-circuit/p2p/" + t,
                "/ip4/203.0.113.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t}));
  // Peer 3 has no stored row, so there is no address to build a circuit on, and the other stored
  // nodes do not stand in for it.
  EXPECT_TRUE(bootstrap_relay_circuit_addrs(dir_, test_peer(3), target, clock_).empty());
}

TEST(BootstrapAddrsUnreadable, AnUnopenableStoreGivesEmptyLists) {
  // A plain file takes the place of the parent folder, so no profile directory can exist beneath
  // it and opening the store must fail.
  const auto file = std::filesystem::temp_directory_path() / "halvo-p2p-not-a-folder";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  core::ManualClock clock;
  // These checks are EXPECT, not ASSERT, so a failure still reaches the removal of the temporary
  // file.
  EXPECT_TRUE(list_bootstrap_dial_targets(file / "profile", std::nullopt, clock).empty());
  EXPECT_TRUE(
      bootstrap_relay_circuit_addrs(file / "profile", test_peer(1), test_peer(2), clock).empty());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace halvo::p2p
