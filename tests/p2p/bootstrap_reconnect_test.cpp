// The bootstrap reconnect: which stored rows it dials and in what order, the idle trimming, the
// node-state views it reloads, and one run against a real node over a real profile store.
#include "p2p/relays/bootstrap_reconnect.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "p2p/dispatch_fixture.h"
#include "p2p/events/relay_health.h"
#include "p2p/relays/bootstrap_lanes.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;
using testing::test_time;
using testing::texts;

// Fills only the fields named here; the id, name, capabilities and block time keep their defaults.
// The default trust level is a dialable one, so a test that changes something else sees the effect
// of that change alone.
storage::BootstrapNodeView row(const PeerId& peer, std::vector<std::string> addrs,
                               std::string trust = "user_added") {
  storage::BootstrapNodeView view;
  view.peer_id = peer.to_string();
  view.multiaddrs = std::move(addrs);
  view.trust_level = std::move(trust);
  return view;
}

TEST(BootstrapReconnect, DialsOnlyRowsOfADialableTrustLevel) {
  struct Case {
    std::string trust;
    bool dialled;
  };
  // Labels are compared exactly: "Official" with a capital letter is refused, as is an empty
  // label. Both the predicate and the target builder are checked, so the two cannot drift apart.
  const Case cases[] = {
      {"official", true},
      {"user_added", true},
      {"official_seed", true},
      {"private_bridge", true},
      {"official_updated", true},
      {"learned_from_verified_contact", true},
      {"learned_from_unverified_peer", false},
      {"learned_from_lan", false},
      {"blocked", false},
      {"Official", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dialable_bootstrap_trust(c.trust), c.dialled) << c.trust;
    const auto targets =
        build_reconnect_targets({row(test_peer(1), {"/ip4/203.0.113.5/tcp/4001"}, c.trust)});
    EXPECT_EQ(targets.size(), c.dialled ? 1u : 0u) << c.trust;
  }
}

TEST(BootstrapReconnect, TargetsAreDialableUniqueAndInDialOrder) {
  const PeerId a = test_peer(1);
  const std::string suffix = "/p2p/" + a.to_string();
  auto blocked = row(test_peer(2), {"/ip4/203.0.113.6/tcp/4001"});
  // The row's trust level is dialable, so the block time is the only thing that can keep it out.
  blocked.blocked_at = "2026-01-01T00:00:00Z";
  const auto targets = build_reconnect_targets({
      row(a, {"/ip4/203.0.113.5/tcp/4001" + suffix, "junk", "/ip4/127.0.0.1/tcp/4001",
              "/ip4/203.0.113.5/udp/443/quic-v1" + suffix, "/ip4/203.0.113.5/tcp/4001" + suffix}),
      blocked,
      row(test_peer(3), {"/ip4/127.0.0.1/tcp/1", "nonsense"}),  // nothing dialable left
      row(test_peer(4), {"/ip4/203.0.113.8/tcp/443"}),
  });
  // Of the first row's five addresses, the junk and the loopback one are dropped, the repeated TCP
  // one is kept once, and QUIC moves ahead of TCP although it was stored later. The blocked row
  // and the row with nothing dialable give no target, which leaves nodes 1 and 4.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].peer, a);
  EXPECT_EQ(texts(targets[0].addrs),
            (std::vector<std::string>{"/ip4/203.0.113.5/udp/443/quic-v1" + suffix,
                                      "/ip4/203.0.113.5/tcp/4001" + suffix}));
  EXPECT_EQ(targets[1].peer, test_peer(4));
}

TEST(BootstrapReconnect, RowWithAnUnparsablePeerIsDialledByAddress) {
  auto bad = row(test_peer(1), {"/ip4/203.0.113.5/tcp/4001"});
  bad.peer_id = "not-a-peer";
  const auto targets = build_reconnect_targets({bad});
  ASSERT_EQ(targets.size(), 1u);
  // A target's peer is optional: an id that does not parse leaves it empty, and the row's
  // addresses are still worth a dial.
  EXPECT_FALSE(targets[0].peer.has_value());
  EXPECT_EQ(texts(targets[0].addrs), (std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"}));
}

// The rows come from the store latest updated first; the dial order is the trust order (then
// unnamed before named, names, ids), and the idle budget keeps the first two of it, so the
// user's own nodes and private bridges are never left undialled behind the built-in ones.
TEST(BootstrapReconnect, TargetsFollowTheTrustOrderAndTheIdleBudgetKeepsItsHead) {
  // `peer` is the number passed to test_peer; the loop below also makes the row's id and the last
  // part of its address from it.
  struct Stored {
    int peer;
    const char* trust;
    std::optional<std::string> name;
  };
  struct Case {
    const char* what;
    std::vector<Stored> rows;  // in store order, latest updated first
    std::vector<int> dialled;
    std::vector<int> kept_when_idle;
  };
  // Read together, the cases give four ranks: private bridges, the user's own nodes, nodes learned
  // from verified contacts, then the three built-in labels as one. In the first case the store
  // order 1, 2, 3, 4 therefore becomes 4, 3, 1, 2, and the idle budget keeps 4 and 3.
  const std::vector<Case> cases = {
      {"built-in nodes updated last",
       {{1, "official", {}},
        {2, "official_seed", {}},
        {3, "user_added", {}},
        {4, "private_bridge", {}}},
       {4, 3, 1, 2},
       {4, 3}},
      {"every rank once, in reverse",
       {{1, "official_updated", {}},
        {2, "learned_from_verified_contact", {}},
        {3, "user_added", {}},
        {4, "private_bridge", {}}},
       {4, 3, 2, 1},
       {4, 3}},
      {"one rank: unnamed first, then by name",
       {{1, "user_added", "zeta"}, {2, "user_added", "alpha"}, {3, "user_added", {}}},
       {3, 2, 1},
       {3, 2}},
      {"the three built-in labels share a rank",
       {{1, "official_updated", {}},
        {2, "official_seed", {}},
        {3, "official", {}},
        {4, "learned_from_verified_contact", {}}},
       {4, 1, 2, 3},
       {4, 1}},
      {"untrusted rows are not dialled at all",
       {{1, "learned_from_unverified_peer", {}}, {2, "official", {}}},
       {2},
       {2}},
  };
  core::ManualClock clock{test_time()};
  // This state knows of no unhealthy address and no sticky lane, so the trimming has nothing to
  // reorder by and must keep the head of the trust order.
  const NodeState state(clock, {});
  for (const auto& c : cases) {
    std::vector<storage::BootstrapNodeView> rows;
    for (const auto& stored : c.rows) {
      auto view =
          row(test_peer(stored.peer),
              {"/ip4/203.0.113." + std::to_string(stored.peer) + "/tcp/4001"}, stored.trust);
      // The ids break the last ties; with one-digit numbers they sort as text in the same order as
      // the numbers do.
      view.id = "n" + std::to_string(stored.peer);
      view.node_name = stored.name;
      rows.push_back(std::move(view));
    }
    // A target without a peer turns into peer 0, which no case lists, so it shows up as a mismatch
    // instead of throwing.
    const auto peers_of = [](const std::vector<ReconnectTarget>& targets) {
      std::vector<PeerId> out;
      for (const auto& target : targets)
        out.push_back(target.peer.value_or(test_peer(0)));
      return out;
    };
    const auto expected = [](const std::vector<int>& numbers) {
      std::vector<PeerId> out;
      for (int n : numbers)
        out.push_back(test_peer(n));
      return out;
    };
    auto targets = build_reconnect_targets(rows);
    // This check has to come first, because the next one moves the targets away.
    EXPECT_EQ(peers_of(targets), expected(c.dialled)) << c.what;
    EXPECT_EQ(peers_of(trim_to_idle_budget(state, std::move(targets))), expected(c.kept_when_idle))
        << c.what;
  }
}

TEST(BootstrapReconnect, IdleTrimmingPrefersHealthyThenStickyNodes) {
  core::ManualClock clock{test_time()};
  NodeState state(clock, {});
  std::vector<ReconnectTarget> five;
  for (int i = 1; i <= 5; ++i)
    five.push_back({test_peer(i), {ma("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001")}});
  // Node 1 backs off on every address, node 4 has a sticky lane.
  mark_relay_base_unhealthy(state, test_peer(1), five[0].addrs[0], "timeout");
  note_bootstrap_connected(state, test_peer(4), five[3].addrs[0]);

  // Node 1 falls behind the healthy ones, node 4 moves ahead of them for its sticky lane, and node
  // 2 is the first of the rest. With a budget of two, nodes 3 and 5 are cut along with node 1.
  const auto kept = trim_to_idle_budget(state, five);
  ASSERT_EQ(kept.size(), kIdleBootstrapBudget);
  EXPECT_EQ(kept[0].peer, test_peer(4));
  EXPECT_EQ(kept[1].peer, test_peer(2));

  // One target is kept as it is, however it is marked.
  const auto one = trim_to_idle_budget(state, {five[0]});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].peer, test_peer(1));
}

// Each row differs in one respect that matters to some view: node 1 has an untrusted level, node 2
// a capability with a trailing space, the third an id that does not parse, and node 5 a block
// time. Node 4 has nothing against it.
TEST(BootstrapReconnect, ViewsOfTheStoredRows) {
  auto mailbox = row(test_peer(1), {}, "learned_from_unverified_peer");
  mailbox.capabilities = {"mailbox", "store_and_forward"};
  auto trailing = row(test_peer(2), {});
  trailing.capabilities = {"store_and_forward "};
  auto bad = row(test_peer(3), {});
  bad.peer_id = "junk";
  bad.capabilities = {"store_and_forward"};
  auto trusted = row(test_peer(4), {}, "official");
  trusted.capabilities = {"store_and_forward"};
  auto blocked = row(test_peer(5), {}, "learned_from_lan");
  blocked.blocked_at = "2026-01-01T00:00:00Z";
  const std::vector rows{mailbox, trailing, bad, trusted, blocked};
  // Only the row with the unparsable id is missing. Trust level and block time are not looked at
  // here, so a caller that must leave out blocked nodes cannot rely on this function for it.
  EXPECT_EQ(bootstrap_peer_ids(rows),
            (std::vector<PeerId>{test_peer(1), test_peer(2), test_peer(4), test_peer(5)}));
  // A mailbox host needs a dialable trust level as every helper role does.
  EXPECT_EQ(store_and_forward_peer_ids(rows), (std::vector<PeerId>{test_peer(4)}));
  // Node 5 has an untrusted level too, but it is blocked and therefore not listed.
  EXPECT_EQ(untrusted_helper_peer_ids(rows), (std::vector<PeerId>{test_peer(1)}));
}

// The refreshed list has two sources: rows that carry the capability, whatever their connection,
// and hosts from the previous list. A previous host stays only if it is connected and its stored
// row is unblocked and of a dialable trust level.
TEST(BootstrapReconnect, ReadingTheRowsAgainKeepsAConnectedMailboxHost) {
  auto stored = row(test_peer(1), {}, "official");
  stored.capabilities = {"store_and_forward"};
  const auto plain = row(test_peer(2), {});
  const auto untrusted = row(test_peer(3), {}, "learned_from_unverified_peer");
  auto blocked = row(test_peer(4), {});
  blocked.blocked_at = "2026-01-01T00:00:00Z";
  const std::vector rows{stored, plain, untrusted, blocked};
  const auto everyone = [](const PeerId&) { return true; };
  const auto nobody = [](const PeerId&) { return false; };
  struct Case {
    const char* what;
    std::vector<PeerId> previous;
    std::function<bool(const PeerId&)> connected;
    std::vector<PeerId> expected;
  };
  // In the last case all three previous hosts count as connected, and each fails on another
  // condition: node 3 on trust, node 4 on its block, node 5 because it has no row. In the fourth,
  // node 1 comes from both sources and is listed once.
  const std::vector<Case> cases = {
      {"a stored store-and-forward node, connected or not", {}, nobody, {test_peer(1)}},
      {"a connected host stored without capabilities",
       {test_peer(2)},
       everyone,
       {test_peer(1), test_peer(2)}},
      {"the same host once disconnected", {test_peer(2)}, nobody, {test_peer(1)}},
      {"no double entry", {test_peer(1)}, everyone, {test_peer(1)}},
      {"an untrusted, a blocked and an unstored host",
       {test_peer(3), test_peer(4), test_peer(5)},
       everyone,
       {test_peer(1)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refreshed_mailbox_peers(rows, c.previous, c.connected), c.expected) << c.what;
  }
}

class StoreAndForwardBootstraps : public testing::ProfileStore {};

TEST_F(StoreAndForwardBootstraps, ReadFromTheStoredDescriptors) {
  // The stored descriptor is the node's whole record; its capabilities decide the set.
  const auto descriptor = [](const PeerId& peer, const std::string& addr,
                             const std::string& capabilities) {
    // The peer id and address are spliced in without escaping, so they must hold no quotes or
    // backslashes; `capabilities` is a complete JSON array, brackets included.
    return R"({"record_type":"bootstrap_node","record_version":1,"peer_id":")" + peer.to_string() +
           R"(","multiaddrs":[")" + addr + R"("],"capabilities":)" + capabilities +
           R"(,"created_at":"2026-03-01T10:00:00Z","expires_at":"2027-03-01T10:00:00Z"})";
  };
  const std::string addr1 = "/ip4/203.0.113.1/tcp/4001";
  const std::string addr2 = "/ip4/203.0.113.2/tcp/4001";
  add_bootstrap("mailbox", test_peer(1), {addr1},
                descriptor(test_peer(1), addr1, R"(["mailbox","store_and_forward"])"));
  // Capabilities are matched exactly, so the trailing space keeps this node out of the set.
  add_bootstrap("trailing", test_peer(2), {addr2},
                descriptor(test_peer(2), addr2, R"(["store_and_forward "])"));
  add_bootstrap("plain", test_peer(3), {"/ip4/203.0.113.3/tcp/4001"});
  EXPECT_EQ(load_store_and_forward_bootstraps(dir_, clock_), (std::vector<PeerId>{test_peer(1)}));
  // With the table gone the read fails, and the loader answers with an empty list rather than an
  // error.
  exec("DROP TABLE bootstrap_nodes");
  EXPECT_TRUE(load_store_and_forward_bootstraps(dir_, clock_).empty());
}

class BootstrapReconnectRun : public testing::DispatchHarness {
 protected:
  // Runs the reconnect coroutine on the swarm's executor and drives the loop until its completion
  // handler has run, so a test can look at the state straight after this call.
  void reconnect() {
    bool done = false;
    boost::asio::co_spawn(swarm_->executor(), reconnect_bootstrap_nodes_now(*ctx_),
                          [&done](std::exception_ptr error) {
                            // An exception from the coroutine arrives here as a pointer, not as a
                            // throw. `done` is set in both cases, so a failing run ends the wait
                            // at once.
                            if (error)
                              ADD_FAILURE() << "reconnect threw";
                            done = true;
                          });
    EXPECT_TRUE(run_until([&] { return done; }));
  }
};

TEST_F(BootstrapReconnectRun, DialsTheStoredNodeAndReloadsTheViews) {
  add_remote();
  const PeerId remote = remote_->local_peer_id();
  const auto port = remote_addr_->components().at(1).value_text();
  const std::string addr = "/dns4/localhost/tcp/" + port + "/p2p/" + remote.to_string();
  add_bootstrap("reachable", remote, {addr});
  const PeerId unverified = test_peer(61), blocked = test_peer(62);
  add_bootstrap("unverified", unverified, {silent_address() + "/p2p/" + unverified.to_string()});
  // add_bootstrap is given no trust level or block time, so both are set in the stored row
  // afterwards.
  exec(
      "UPDATE bootstrap_nodes SET trust_level = 'learned_from_unverified_peer' WHERE id = "
      "'unverified'");
  add_bootstrap("blocked", blocked, {silent_address() + "/p2p/" + blocked.to_string()});
  exec(
      "UPDATE bootstrap_nodes SET blocked_at = '2026-01-01T00:00:00+00:00' WHERE id = "
      "'blocked'");

  reconnect();
  // Being known as a bootstrap node and being dialled are separate: the unverified node is in the
  // set but has no pending dial, while the blocked one is not even in the set.
  EXPECT_TRUE(state_->helpers.is_bootstrap(remote));
  EXPECT_TRUE(state_->helpers.is_bootstrap(unverified));
  EXPECT_FALSE(state_->helpers.is_bootstrap(blocked));
  // The run starts the dial and returns without waiting for the connection, which is why the entry
  // is still pending here and the connection is awaited below.
  EXPECT_TRUE(state_->helpers.dial_pending.contains(remote));
  EXPECT_FALSE(state_->helpers.dial_pending.contains(unverified));
  EXPECT_TRUE(run_until([&] { return swarm_->is_connected(remote); }));
  EXPECT_FALSE(swarm_->is_dialing(unverified));

  // A second run while the dial is pending or connected starts nothing new.
  reconnect();
  EXPECT_EQ(state_->helpers.dial_lanes.size(), 0u);

  // The connected node stored without capabilities stays a mailbox host its identify made it;
  // the unconnected one does not.
  state_->helpers.note_mailbox_host(remote);
  state_->helpers.note_mailbox_host(unverified);
  // The run builds the mailbox hosts anew from the stored rows and the earlier hosts. The remote
  // has no stored capability and stays for its connection and trust level; the unverified node has
  // neither in its favour.
  reconnect();
  EXPECT_TRUE(state_->helpers.is_mailbox_host(remote));
  EXPECT_FALSE(state_->helpers.is_mailbox_host(unverified));
}

// In the background the run dials two of the stored nodes: the private bridge and the user's own
// node, stored before the two built-in nodes that were updated later.
TEST_F(BootstrapReconnectRun, AnIdleRunDialsTheTrustedNodesFirst) {
  const PeerId official = test_peer(71), seed = test_peer(72), own = test_peer(73),
               bridge = test_peer(74);
  const struct {
    const char* id;
    PeerId peer;
    const char* trust;
    const char* updated_at;
  } stored[] = {
      {"official", official, "official", "2026-02-04T00:00:00+00:00"},
      {"seed", seed, "official_seed", "2026-02-03T00:00:00+00:00"},
      {"own", own, "user_added", "2026-02-02T00:00:00+00:00"},
      {"bridge", bridge, "private_bridge", "2026-02-01T00:00:00+00:00"},
  };
  // The update times are the reverse of the trust order: the store lists official, seed, own,
  // bridge, so taking its first two rows would pick exactly the wrong pair.
  for (const auto& s : stored) {
    add_bootstrap(s.id, s.peer, {silent_address() + "/p2p/" + s.peer.to_string()});
    exec(std::string("UPDATE bootstrap_nodes SET trust_level = '") + s.trust + "', updated_at = '" +
         s.updated_at + "' WHERE id = '" + s.id + "'");
  }
  // In the background the run trims its targets to the idle budget of two. Sorted by trust they
  // are bridge, own, then the built-in nodes, so the last two get no dial.
  state_->backgrounded = true;
  reconnect();
  EXPECT_TRUE(state_->helpers.dial_pending.contains(bridge));
  EXPECT_TRUE(state_->helpers.dial_pending.contains(own));
  EXPECT_FALSE(state_->helpers.dial_pending.contains(official));
  EXPECT_FALSE(state_->helpers.dial_pending.contains(seed));
}

TEST_F(BootstrapReconnectRun, ExplicitDialOfABootstrapNodeGoesThroughItsLanes) {
  add_remote();
  const PeerId remote = remote_->local_peer_id();
  const auto port = remote_addr_->components().at(1).value_text();
  const std::string addr = "/dns4/localhost/tcp/" + port + "/p2p/" + remote.to_string();
  // The node is put into the bootstrap set by hand, with no stored row and no reconnect run:
  // membership in this set is enough to send an explicit dial through the lanes.
  state_->helpers.add_bootstrap_peer(remote);
  cool_bootstrap_dial_lane(*state_, remote, bootstrap_lane(ma(addr)), "test");

  auto cooling = testing::ask<core::Result<void>>();
  dispatch(DialAddress{std::move(cooling.sender), addr});
  auto refused = cooling.answer();
  // The outer check says that an answer came, the inner one that the answer is an error. The
  // node's only address is cooling, so the refusal comes without a dial.
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind(), core::AppErrorKind::BootstrapNodeUnreachable);

  // The cool-down runs on the virtual clock, so this ends it without waiting, and the same command
  // now starts a dial.
  clock_.advance(std::chrono::seconds(30));
  auto dialled = testing::ask<core::Result<void>>();
  dispatch(DialAddress{std::move(dialled.sender), addr});
  EXPECT_TRUE(state_->helpers.dial_pending.contains(remote));
  EXPECT_TRUE(run_until([&] { return swarm_->is_connected(remote); }));
}

// A failed read must not be taken for an empty table: the run leaves the sets as they were, or one
// read error would make the node forget its bootstrap nodes. The loader of the store-and-forward
// nodes behaves differently and returns an empty list.
TEST_F(BootstrapReconnectRun, UnreadableStoreKeepsTheViews) {
  const PeerId kept = test_peer(63);
  state_->helpers.add_bootstrap_peer(kept);
  exec("DROP TABLE bootstrap_nodes");
  reconnect();
  EXPECT_TRUE(state_->helpers.is_bootstrap(kept));
}

}  // namespace
}  // namespace halvo::p2p
