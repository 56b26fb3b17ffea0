// Bootstrap dial lanes on virtual time: one dial per node, the sticky lane first, failed lanes
// cooling for 30 s, and the replies of every caller answered by the dial's outcome.
#include "p2p/relays/bootstrap_lanes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

// Outcome of a reply slot: "ok", the error kind's number, or "waiting".
std::string outcome(core::ReplySlot<core::Result<void>>& slot) {
  // Two layers are told apart here: an empty `taken` means that no answer has come yet, while a
  // filled one holds a Result that is itself a success or an error.
  auto taken = slot.try_take();
  if (!taken)
    return "waiting";
  if (*taken)
    return "ok";
  return "error:" + std::to_string(static_cast<int>(taken->error().kind()));
}
// Gives the same text as outcome() does for an error of this kind, so that a case table can hold
// "waiting" and errors in one string column.
std::string error_text(core::AppErrorKind kind) {
  return "error:" + std::to_string(static_cast<int>(kind));
}

// The dialer is a fake that records what it was asked and never finishes a dial: a test plays the
// ending itself with note_bootstrap_connected or note_bootstrap_dial_failed. Tests that loop over
// cases build a fresh NodeState for each, but still share the dialer, its record and the clock.
class BootstrapLanesTest : public ::testing::Test {
 protected:
  // Dials the node with `addrs`; returns the reply's slot.
  core::ReplySlot<core::Result<void>> dial(const std::vector<std::string>& addrs) {
    auto [sender, slot] = core::make_reply_slot<core::Result<void>>();
    std::vector<Multiaddr> list;
    for (const auto& a : addrs)
      list.push_back(ma(a));
    (void)dial_bootstrap_peer(state_, dialer_, connected_, node_, list, std::move(sender),
                              "reconnect");
    // `slot` is a structured binding, which a return statement does not move from by itself, hence
    // the explicit move.
    return std::move(slot);
  }
  // The address of each dial started, in order.
  std::vector<std::string> dialled() const {
    std::vector<std::string> out;
    // Only the first address of a dial is reported; at(0) throws if a dial was started with none,
    // which fails the test.
    for (const auto& opts : dials_)
      out.push_back(opts.addresses.at(0).to_string());
    return out;
  }

  // state_ is built from clock_ and node_, and members are initialised in declaration order, so
  // these two must stay above it.
  core::ManualClock clock_{test_time()};
  PeerId node_ = test_peer(7);
  NodeState state_{clock_, {node_}};
  bool is_connected_ = false;
  // While set, the dialer still records the dial but then returns this error instead of a
  // connection id.
  std::optional<libp2p::DialError> refuse_;
  std::vector<libp2p::DialOpts> dials_;
  BootstrapDialer dialer_ =
      [this](libp2p::DialOpts opts) -> std::expected<libp2p::ConnectionId, libp2p::DialError> {
    dials_.push_back(opts);
    if (refuse_)
      return std::unexpected(*refuse_);
    // The dial was recorded above, so the first accepted one gets id 1 and the next gets id 2.
    return dials_.size();
  };
  std::function<bool(const PeerId&)> connected_ = [this](const PeerId&) { return is_connected_; };

  // Three addresses of one host that make three separate lanes: the two TCP ones differ only in
  // their port.
  const std::string quic_ = "/ip4/203.0.113.5/udp/443/quic-v1";
  const std::string tcp_ = "/ip4/203.0.113.5/tcp/443";
  const std::string tcp2_ = "/ip4/203.0.113.5/tcp/4001";
};

TEST(BootstrapLane, DropsOnlyTheTrailingPeerOfTheNode) {
  const PeerId peer = test_peer(7);
  const std::string quic = "/ip4/203.0.113.5/udp/443/quic-v1";
  struct Case {
    std::string addr, lane;
  };
  // A lane is a transport label, a bar and the address. The QUIC address with and without its /p2p
  // suffix gives the same lane, so a stored address and a connection's bare remote address meet in
  // one record.
  const Case cases[] = {
      {quic, "quic|" + quic},
      {quic + "/p2p/" + peer.to_string(), "quic|" + quic},
      {"/ip4/203.0.113.5/tcp/443/tls/ws", "wss|/ip4/203.0.113.5/tcp/443/tls/ws"},
      {"/ip4/203.0.113.5/tcp/4001", "tcp|/ip4/203.0.113.5/tcp/4001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bootstrap_lane(ma(c.addr)), c.lane) << c.addr;
}

TEST_F(BootstrapLanesTest, ConnectedNodeAnswersAtOnceWithoutDialling) {
  is_connected_ = true;
  auto slot = dial({quic_});
  EXPECT_EQ(outcome(slot), "ok");
  EXPECT_TRUE(dials_.empty());
  // No pending entry may stay behind, or later calls would wait for a dial that was never started.
  EXPECT_FALSE(state_.helpers.dial_pending.contains(node_));
}

TEST_F(BootstrapLanesTest, SecondCallWaitsForTheDialInFlightAndHearsItsOutcome) {
  auto first = dial({quic_, tcp_});
  // The second call offers a different address, yet starts nothing: a pending dial is held per
  // node, not per address.
  auto second = dial({tcp_});
  EXPECT_EQ(dialled(), (std::vector<std::string>{quic_}));
  EXPECT_EQ(outcome(first), "waiting");
  EXPECT_EQ(outcome(second), "waiting");
  EXPECT_EQ(dials_.at(0).peer, node_);

  // One connection report answers both slots and removes the pending entry.
  note_bootstrap_connected(state_, node_, ma(quic_));
  EXPECT_EQ(outcome(first), "ok");
  EXPECT_EQ(outcome(second), "ok");
  EXPECT_FALSE(state_.helpers.dial_pending.contains(node_));
}

TEST_F(BootstrapLanesTest, PendingEntryBlocksForTwentySeconds) {
  (void)dial({quic_});
  clock_.advance(19s);
  (void)dial({quic_});
  EXPECT_EQ(dials_.size(), 1u);
  // This makes exactly 20 s since the first dial, so the limit itself already allows a new one. It
  // also shows that the blocked call at 19 s did not restart the wait.
  clock_.advance(1s);
  (void)dial({quic_});
  EXPECT_EQ(dials_.size(), 2u);
}

TEST_F(BootstrapLanesTest, CoolingLanesArePassedOverForThirtySeconds) {
  const PeerId other = test_peer(8);
  struct Case {
    std::vector<std::string> cooled;
    std::vector<std::string> expected_dials;
    std::string reply;
  };
  const Case cases[] = {
      {{}, {quic_}, "waiting"},
      {{quic_}, {tcp_}, "waiting"},
      {{quic_, tcp_}, {tcp2_}, "waiting"},
      {{quic_, tcp_, tcp2_}, {}, error_text(core::AppErrorKind::BootstrapNodeUnreachable)},
  };
  for (const auto& c : cases) {
    // Cool-downs live in the state, so a fresh one keeps them from leaking into the next case;
    // dials_ is shared and has to be cleared below.
    NodeState state(clock_, {node_});
    for (const auto& lane : c.cooled)
      cool_bootstrap_dial_lane(state, node_, bootstrap_lane(ma(lane)), "test");
    // Another node's cool-down never counts for this one.
    cool_bootstrap_dial_lane(state, other, bootstrap_lane(ma(tcp2_)), "test");
    dials_.clear();
    // With the QUIC and the first TCP lane cooled, the third address is dialled. With all three
    // cooled nothing is dialled and the caller is answered at once with BootstrapNodeUnreachable.
    auto [sender, slot] = core::make_reply_slot<core::Result<void>>();
    dial_bootstrap_peer(state, dialer_, connected_, node_, {ma(quic_), ma(tcp_), ma(tcp2_)},
                        std::move(sender), "reconnect");
    EXPECT_EQ(dialled(), c.expected_dials) << c.cooled.size();
    EXPECT_EQ(outcome(slot), c.reply) << c.cooled.size();
  }
  // Thirty seconds later every lane is usable again.
  NodeState state(clock_, {node_});
  cool_bootstrap_dial_lane(state, node_, bootstrap_lane(ma(quic_)), "test");
  clock_.advance(29s);
  EXPECT_TRUE(
      bootstrap_lane_cooling(state, node_, bootstrap_lane(ma(quic_)), clock_.monotonic_now()));
  // At 29 s the lane still cools; at exactly 30 s it is free.
  clock_.advance(1s);
  EXPECT_FALSE(
      bootstrap_lane_cooling(state, node_, bootstrap_lane(ma(quic_)), clock_.monotonic_now()));
}

TEST_F(BootstrapLanesTest, StickyLaneLeadsUnlessItCools) {
  // The node last connected over TCP 4001 (the remote address carries no /p2p suffix).
  note_bootstrap_connected(state_, node_, ma(tcp2_));
  // The sticky lane was recorded without the suffix and still matches this address, which is
  // offered second but dialled first, suffix included.
  const std::string stored = tcp2_ + "/p2p/" + node_.to_string();
  (void)dial({quic_, stored});
  EXPECT_EQ(dialled(), (std::vector<std::string>{stored}));

  note_bootstrap_dial_failed(state_, node_, "", "refused");  // cools the sticky lane
  (void)dial({quic_, stored});
  EXPECT_EQ(dialled(), (std::vector<std::string>{stored, quic_}));
}

TEST_F(BootstrapLanesTest, FailedDialCoolsItsLaneAndAnswersWaiters) {
  auto slot = dial({quic_, tcp_});
  // The failure does three things together: it answers the slot, drops the pending entry and cools
  // the lane. The first two free the node for another call; the third makes that call choose TCP.
  note_bootstrap_dial_failed(state_, node_, "", "connection refused");
  EXPECT_EQ(outcome(slot), error_text(core::AppErrorKind::PeerNotReachable));
  EXPECT_FALSE(state_.helpers.dial_pending.contains(node_));
  EXPECT_TRUE(
      bootstrap_lane_cooling(state_, node_, bootstrap_lane(ma(quic_)), clock_.monotonic_now()));
  // The next call moves on to the next lane at once.
  (void)dial({quic_, tcp_});
  EXPECT_EQ(dialled(), (std::vector<std::string>{quic_, tcp_}));
}

TEST_F(BootstrapLanesTest, ConnectionClearsTheLaneCooldown) {
  cool_bootstrap_dial_lane(state_, node_, bootstrap_lane(ma(quic_)), "test");
  // The lane has just proved to work, so it must not be passed over for the rest of its 30 s.
  note_bootstrap_connected(state_, node_, ma(quic_));
  EXPECT_FALSE(
      bootstrap_lane_cooling(state_, node_, bootstrap_lane(ma(quic_)), clock_.monotonic_now()));
}

TEST_F(BootstrapLanesTest, RefusedDials) {
  libp2p::DialError condition;
  condition.kind = libp2p::DialErrorKind::DialPeerConditionFalse;
  libp2p::DialError denied;
  denied.kind = libp2p::DialErrorKind::NoAddresses;
  struct Case {
    libp2p::DialError error;
    bool pending;
    std::string reply;
    bool cooled;
  };
  // Both errors come straight from the dialer, but only the second is final. For the first the
  // pending entry stays, and the slot is answered when the other dial ends.
  const Case cases[] = {
      // Already connected or being dialled: the call joins that dial.
      {condition, true, "waiting", false},
      // Anything else: Internal, the lane cools and nothing waits.
      {denied, false, error_text(core::AppErrorKind::Internal), true},
  };
  for (const auto& c : cases) {
    NodeState state(clock_, {node_});
    refuse_ = c.error;
    auto [sender, slot] = core::make_reply_slot<core::Result<void>>();
    dial_bootstrap_peer(state, dialer_, connected_, node_, {ma(quic_)}, std::move(sender),
                        "explicit_dial");
    EXPECT_EQ(state.helpers.dial_pending.contains(node_), c.pending);
    EXPECT_EQ(outcome(slot), c.reply);
    EXPECT_EQ(
        bootstrap_lane_cooling(state, node_, bootstrap_lane(ma(quic_)), clock_.monotonic_now()),
        c.cooled);
  }
}

TEST_F(BootstrapLanesTest, NoDialableAddressIsRefusedAndNothingRecorded) {
  // Loopback and unspecified addresses are filtered out before the dialer is reached, so the fake
  // records no call.
  auto slot = dial({"/ip4/127.0.0.1/tcp/4001", "/ip4/0.0.0.0/tcp/4001"});
  EXPECT_EQ(outcome(slot), error_text(core::AppErrorKind::InvalidBootstrapNodeAddress));
  EXPECT_TRUE(dials_.empty());
  EXPECT_FALSE(state_.helpers.dial_pending.contains(node_));
}

TEST_F(BootstrapLanesTest, CandidatesAreRememberedWithoutRepeats) {
  // The returned addresses are the ones new to the node: what the swarm wrapper hands to the
  // Kademlia routing table, each once.
  const auto first =
      dial_bootstrap_peer(state_, dialer_, connected_, node_, {ma(quic_), ma(quic_), ma(tcp_)},
                          std::nullopt, "reconnect");
  // Three addresses went in with the QUIC one twice, and two come out in the order given.
  EXPECT_EQ(first, (std::vector<Multiaddr>{ma(quic_), ma(tcp_)}));
  const auto* known = state_.peer_dial_addrs.find(node_);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->size(), 2u);
  EXPECT_TRUE(state_.dialing_addrs.find(node_)->contains(ma(quic_)));

  // Ends the pending dial, so that the next call is a dial of its own rather than a wait on this
  // one.
  note_bootstrap_dial_failed(state_, node_, "", "refused");
  const auto second = dial_bootstrap_peer(state_, dialer_, connected_, node_, {ma(tcp_), ma(tcp2_)},
                                          std::nullopt, "reconnect");
  // The TCP 443 address is already known from the first call, so only the new one is returned, and
  // the known set grows from two to three.
  EXPECT_EQ(second, (std::vector<Multiaddr>{ma(tcp2_)}));
  EXPECT_EQ(state_.peer_dial_addrs.find(node_)->size(), 3u);
}

}  // namespace
}  // namespace halvo::p2p
