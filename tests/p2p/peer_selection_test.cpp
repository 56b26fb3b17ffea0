// Peer-id sets, bootstrap flags, deep-sleep, bridge and presence-question choices.
#include "p2p/base/peer_selection.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

// NodeState is built from the clock, so clock_ has to stay declared first: members are initialised
// in declaration order. The clock moves when a test advances it, which lets deadlines be tested to
// the second.
class PeerSelectionTest : public ::testing::Test {
 protected:
  core::ManualClock clock_{test_time()};
  NodeState state_{clock_, {test_peer(1)}};
};

TEST_F(PeerSelectionTest, PeerSets) {
  std::vector<storage::PendingOutboxSummary> rows(3);
  rows[0].peer_id = test_peer(1).to_string();
  // A row whose id does not parse is dropped, and two rows for one peer collapse: three rows give
  // one peer.
  rows[1].peer_id = "garbage";
  rows[2].peer_id = test_peer(1).to_string();
  EXPECT_EQ(pending_outbox_peer_set(rows), PeerIdSet{test_peer(1)});
  const std::vector<std::string> texts = {test_peer(2).to_string(), "x", test_peer(3).to_string()};
  // The list form keeps the input order and also skips text that is not a peer id.
  EXPECT_EQ(parsable_peer_ids(texts), (std::vector<PeerId>{test_peer(2), test_peer(3)}));
  std::vector<storage::BootstrapNodeView> nodes(2);
  // This set holds the raw text of the rows, so an id that does not parse as a peer id stays in.
  nodes[0].peer_id = "not-parsed";
  nodes[1].peer_id = "n2";
  EXPECT_EQ(bootstrap_peer_text_set(nodes), (std::unordered_set<std::string>{"not-parsed", "n2"}));
  nodes[1].id = "row-2";
  // The result points into the given vector, so it is usable only while that vector lives and does
  // not reallocate.
  EXPECT_EQ(find_bootstrap_row_by_id(nodes, "row-2"), &nodes[1]);
  EXPECT_EQ(find_bootstrap_row_by_id(nodes, "row-3"), nullptr);
}

TEST_F(PeerSelectionTest, BootstrapFlags) {
  const auto peer = test_peer(1);
  const auto a = ma("/ip4/203.0.113.1/tcp/4001");
  const auto b = ma("/ip4/203.0.113.1/udp/443/quic-v1");
  EXPECT_EQ(annotate_bootstrap_descriptor(state_, peer, {}).cooling, false);  // no addresses
  // One backed-off address is not enough: the peer cools once every listed address is backed off,
  // so b still keeps it available until its own deadline is set below.
  state_.relays.back_off_base_until(peer, a, clock_.monotonic_now() + 5s);
  const std::vector<Multiaddr> both = {a, b};
  EXPECT_FALSE(annotate_bootstrap_descriptor(state_, peer, both).cooling);
  state_.relays.back_off_base_until(peer, b, clock_.monotonic_now() + 5s);
  EXPECT_TRUE(annotate_bootstrap_descriptor(state_, peer, both).cooling);
  EXPECT_FALSE(annotate_bootstrap_descriptor(state_, peer, both).connected);
  state_.helpers.note_bootstrap_connection(1, peer, "tcp|/ip4/203.0.113.1/tcp/4001");
  EXPECT_TRUE(annotate_bootstrap_descriptor(state_, peer, both).connected);
  // Without a peer id there is nothing to look up, so both flags stay false although both
  // addresses are backed off.
  const auto none = annotate_bootstrap_descriptor(state_, std::nullopt, both);
  EXPECT_FALSE(none.connected || none.cooling);
  // The back-off ends on the deadline itself: 5 s after being set for 5 s, the peer no longer
  // cools.
  clock_.advance(5s);
  EXPECT_FALSE(annotate_bootstrap_descriptor(state_, peer, both).cooling);
}

TEST_F(PeerSelectionTest, DeepSleepKeepsHelpersOnTheLan) {
  const auto lan_bootstrap = test_peer(1);
  const auto relay = test_peer(2);
  const auto bridge = test_peer(3);
  const auto contact = test_peer(4);
  state_.relays.handles.insert(relay);
  state_.bridge.nodes.insert(bridge);
  // The relay has an entry too, but an empty one, so it is still listed for closing. The entry
  // must hold a connection to keep a helper. The contact is no helper and is not listed.
  state_.peer_connections.insert_or_assign(lan_bootstrap, {7});
  state_.peer_connections.insert_or_assign(relay, {});
  const std::vector<PeerId> connected = {lan_bootstrap, relay, bridge, contact};
  EXPECT_EQ(deep_sleep_close_candidates(connected, state_), (std::vector<PeerId>{relay, bridge}));
}

TEST_F(PeerSelectionTest, BridgeCandidates) {
  const auto connected_bridge = test_peer(1);
  const auto known_bridge = test_peer(2);
  const auto unknown_bridge = test_peer(3);
  const auto waiting_bridge = test_peer(4);
  for (const auto& p : {connected_bridge, known_bridge, unknown_bridge, waiting_bridge}) {
    state_.bridge.nodes.insert(p);
  }
  // A bridge without a connection becomes a candidate through its entry in peer_addrs. The unknown
  // bridge has neither and is left out.
  state_.bridge.peer_addrs.get_or_insert(
      known_bridge, [] { return AddrSet{4}; }, [](auto&&) {});
  // A retry time still ahead holds a bridge back even while it is connected; one equal to the
  // present time, as for known_bridge, is already due.
  state_.bridge.registration_retry_at.insert_or_assign(waiting_bridge,
                                                       clock_.monotonic_now() + 10s);
  state_.bridge.registration_retry_at.insert_or_assign(known_bridge, clock_.monotonic_now());
  const PeerIdSet connected = {connected_bridge, waiting_bridge};
  EXPECT_EQ(bridge_recovery_candidates(state_, connected),
            (std::vector<PeerId>{connected_bridge, known_bridge}));
  // The standby list also leaves out the bridge passed as the last argument.
  EXPECT_EQ(standby_bridge_candidates(state_, connected, connected_bridge),
            (std::vector<PeerId>{known_bridge}));
  clock_.advance(10s);
  EXPECT_EQ(bridge_recovery_candidates(state_, connected).size(), 3U);
}

TEST_F(PeerSelectionTest, PresenceQuestionPeers) {
  const auto bootstrap = test_peer(1);
  const auto contact = test_peer(2);
  const auto stranger = test_peer(3);
  const auto target = test_peer(4);
  const std::vector<PeerId> connected = {bootstrap, contact, stranger, target};
  // The target is not asked about itself even when it is in the contact set, and the peer in the
  // third argument is skipped.
  EXPECT_EQ(presence_question_peers(connected, target, bootstrap, {contact, target}, state_),
            (std::vector<PeerId>{contact}));
  EXPECT_EQ(presence_question_peers(connected, target, stranger, {contact}, state_),
            (std::vector<PeerId>{bootstrap, contact}));
}

class HttpsMailboxTest : public testing::ProfileStore {};

TEST_F(HttpsMailboxTest, AnyPeerWithASecureWebSocketEndpoint) {
  // This state stays empty throughout, so the final answer can change only through the bootstrap
  // row that add_bootstrap puts in the profile store.
  NodeState state{clock_, {}};
  const auto helper = test_peer(7);
  const std::vector<PeerId> none;
  EXPECT_FALSE(any_peer_has_https_mailbox(state, dir_, none));
  const std::vector<PeerId> peers = {test_peer(6), helper};
  EXPECT_FALSE(any_peer_has_https_mailbox(state, dir_, peers));
  add_bootstrap("h", helper, {"/dns4/h.example/tcp/443/wss"});
  EXPECT_TRUE(any_peer_has_https_mailbox(state, dir_, peers));
}

}  // namespace
}  // namespace halvo::p2p
