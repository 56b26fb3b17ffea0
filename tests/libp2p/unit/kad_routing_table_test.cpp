/*
 * Checks the Kademlia routing table: how peers map to buckets, which ones a full bucket keeps and
 * which are returned as closest to a key. Most cases fill bucket 255 with generated peers and then
 * drive update, set_disconnected, remove and apply_pending. A bucket lists disconnected entries
 * before connected ones, each group with the least recently seen first, so its front is the entry
 * to give up. Time comes from a manual clock, which lets the tests step to the exact second at
 * which a waiting peer may enter.
 */
#include "libp2p/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "libp2p/identity.h"

namespace halvo::libp2p::kad {
namespace {

using std::chrono::seconds;

Multiaddr ma(int i) {
  return Multiaddr::parse(fmt::format("/ip4/198.51.100.{}/tcp/{}", i % 250 + 1, 4000 + i)).value();
}

class KadRoutingTableTest : public ::testing::Test {
 protected:
  KadRoutingTableTest() : local_(Keypair::generate().peer_id()) {}

  // `n` peers that all fall in bucket 255 (half of all keys do).
  std::vector<PeerId> far_peers(std::size_t n) {
    std::vector<PeerId> out;
    // Draws random peers and keeps those whose key differs from the local one in the top bit, so
    // it takes about 2n key pairs. Sharing one bucket makes its capacity and order predictable
    // although the ids are random.
    while (out.size() < n) {
      PeerId p = Keypair::generate().peer_id();
      if (bucket_index(kad_key(local_), kad_key(p)) == 255u)
        out.push_back(std::move(p));
    }
    return out;
  }

  // Lists the bucket from front to back; only entries in bucket 255 show up, so use it with peers
  // from far_peers.
  std::vector<PeerId> order(const RoutingTable& t) {
    std::vector<PeerId> out;
    for (const auto& e : t.bucket(255))
      out.push_back(e.peer);
    return out;
  }

  PeerId local_;
  // Moves only through `advance`, so a timeout can't pass by chance on a slow machine.
  core::ManualClock clock_;
};

TEST(KadKeys, BucketIndexIsTheHighestDifferingBit) {
  struct Row {
    std::size_t byte;
    std::uint8_t bits;
    std::optional<std::size_t> bucket;
  };
  // The bucket is 8 * (31 - byte) plus the position of the highest set bit: byte 30 with 0x01
  // gives 8 * 1 + 0 = 8, and byte 0 with 0x80 gives 248 + 7 = 255. Lower bits don't count, so 0xff
  // gives 255 too. Equal keys have no bucket.
  const Row rows[] = {
      {0, 0x00, std::nullopt}, {31, 0x01, 0},  {31, 0x80, 7},  {30, 0x01, 8},
      {0, 0x01, 248},          {0, 0x80, 255}, {0, 0xff, 255},
  };
  KadKey local{};
  // A local key of varied bytes makes sure the index comes from the XOR of both keys, not from the
  // other key alone.
  for (std::size_t i = 0; i < local.size(); ++i)
    local[i] = static_cast<std::uint8_t>(i * 37);
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("byte {} bits {:#x}", row.byte, row.bits));
    KadKey other = local;
    other[row.byte] ^= row.bits;
    EXPECT_EQ(bucket_index(local, other), row.bucket);
    EXPECT_EQ(bucket_index(other, local), row.bucket);  // symmetric
  }
}

TEST(KadKeys, KeyIsTheSha256OfThePeerIdBytes) {
  // The SHA-256 of the empty identity multihash "00 00" (FIPS 180-4 test data computed
  // independently with sha256sum).
  const PeerId empty_identity = PeerId::from_bytes(core::Bytes{0x00, 0x00}).value();
  // The hash covers the multihash code and length as well as the digest; here those two bytes are
  // the whole input.
  const KadKey key = kad_key(empty_identity);
  EXPECT_EQ(key[0], 0x96);
  EXPECT_EQ(key[1], 0xa2);
  EXPECT_EQ(key[31], 0xc7);
}

TEST_F(KadRoutingTableTest, ClosestMatchesABruteForceSortOfTheTable) {
  RoutingTable table(local_, {}, clock_);
  std::vector<PeerId> all;
  for (int i = 0; i < 300; ++i) {
    PeerId p = Keypair::generate().peer_id();
    table.update(p, {ma(i)}, EntryStatus::Connected);
    all.push_back(std::move(p));
  }
  EXPECT_EQ(table.update(local_, {ma(0)}, EntryStatus::Connected).outcome, UpdateOutcome::SelfKey);
  // The model: every peer the table kept, sorted by XOR distance to each target.
  std::vector<PeerId> kept;
  // About half of the 300 random peers fall into bucket 255 and a quarter into 254, so full
  // buckets can turn many away. The model therefore starts from what the table holds, not from all
  // that was offered.
  for (const auto& p : all) {
    if (table.find(p) != nullptr)
      kept.push_back(p);
  }
  // Equal sizes rule out entries that the table counts but can't find, and the local peer among
  // them.
  ASSERT_EQ(kept.size(), table.size());
  for (int t = 0; t < 20; ++t) {
    const KadKey target = kad_key(Keypair::generate().peer_id());
    auto model = kept;
    // Distinct keys have distinct distances to a target, so the sorted order is unique and the
    // lists can be compared element by element.
    std::sort(model.begin(), model.end(), [&](const PeerId& a, const PeerId& b) {
      return xor_distance(kad_key(a), target) < xor_distance(kad_key(b), target);
    });
    if (model.size() > 20)
      model.erase(model.begin() + 20, model.end());
    std::vector<PeerId> got;
    for (const auto& e : table.closest(target, 20))
      got.push_back(e.peer);
    EXPECT_EQ(got, model);
  }
}

TEST_F(KadRoutingTableTest, AFullBucketOfConnectedPeersTurnsNewcomersAway) {
  RoutingTable table(local_, {.k = 20}, clock_);
  auto peers = far_peers(21);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(table.update(peers[i], {ma(i)}, EntryStatus::Connected).outcome,
              UpdateOutcome::Inserted);
  EXPECT_EQ(table.update(peers[20], {ma(20)}, EntryStatus::Connected).outcome, UpdateOutcome::Full);
  // With no disconnected entry to replace, the newcomer isn't even kept waiting, so the hour that
  // passes below changes nothing.
  EXPECT_EQ(table.pending_of(255), std::nullopt);
  clock_.advance(seconds(3600));
  EXPECT_TRUE(table.apply_pending().empty());
  EXPECT_EQ(table.find(peers[20]), nullptr);
  EXPECT_EQ(table.bucket(255).size(), 20u);
}

TEST_F(KadRoutingTableTest, APendingPeerReplacesAStillDisconnectedEntryAfterTheTimeOut) {
  RoutingTable table(local_, {.k = 20, .pending_timeout = std::chrono::seconds(60)}, clock_);
  auto peers = far_peers(22);
  for (int i = 0; i < 20; ++i)
    table.update(peers[i], {ma(i)}, EntryStatus::Connected);
  // Disconnecting moves the entry to the front of the bucket and makes it the one that a newcomer
  // may replace.
  table.set_disconnected(peers[3]);
  EXPECT_EQ(order(table).front(), peers[3]);
  EXPECT_EQ(table.update(peers[20], {ma(20)}, EntryStatus::Connected).outcome,
            UpdateOutcome::Pending);
  // One pending entry per bucket: a second newcomer is turned away.
  EXPECT_EQ(table.update(peers[21], {ma(21)}, EntryStatus::Connected).outcome, UpdateOutcome::Full);
  // The limit is inclusive: after 59 s the newcomer still waits, and at exactly 60 s it enters.
  clock_.advance(seconds(59));
  EXPECT_TRUE(table.apply_pending().empty());
  clock_.advance(seconds(1));
  auto entered = table.apply_pending();
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0].peer, peers[20]);
  EXPECT_EQ(table.find(peers[3]), nullptr);
  // It joins as a connected peer seen just now, hence at the back and not in the place of the
  // entry it replaced.
  EXPECT_EQ(order(table).back(), peers[20]);
  EXPECT_EQ(table.pending_of(255), std::nullopt);
}

TEST_F(KadRoutingTableTest, AnEntryThatReconnectsKeepsItsPlaceOverThePendingPeer) {
  RoutingTable table(local_, {.k = 20}, clock_);
  auto peers = far_peers(21);
  for (int i = 0; i < 20; ++i)
    table.update(peers[i], {ma(i)}, EntryStatus::Connected);
  table.set_disconnected(peers[0]);
  // A newcomer that isn't connected itself may wait as well; what matters is that the bucket has a
  // disconnected entry.
  ASSERT_EQ(table.update(peers[20], {ma(20)}, EntryStatus::Disconnected).outcome,
            UpdateOutcome::Pending);
  // An empty address list only reports the peer as seen. It leaves the bucket without a
  // disconnected entry, so the waiting peer finds nobody to replace once its time has passed.
  table.update(peers[0], {}, EntryStatus::Connected);
  clock_.advance(seconds(61));
  EXPECT_TRUE(table.apply_pending().empty());
  EXPECT_NE(table.find(peers[0]), nullptr);
  EXPECT_EQ(table.find(peers[20]), nullptr);
  EXPECT_EQ(order(table).back(), peers[0]);  // seen most recently
}

TEST_F(KadRoutingTableTest, ARemovedEntryLetsThePendingPeerIn) {
  RoutingTable table(local_, {.k = 20}, clock_);
  auto peers = far_peers(21);
  for (int i = 0; i < 20; ++i)
    table.update(peers[i], {ma(i)}, EntryStatus::Disconnected);
  ASSERT_EQ(table.update(peers[20], {ma(20)}, EntryStatus::Connected).outcome,
            UpdateOutcome::Pending);
  // Removal frees a place, and the waiting peer takes it within this call, with no clock step and
  // no apply_pending: the bucket goes from 20 to 19 and back to 20.
  EXPECT_TRUE(table.remove(peers[7]));
  EXPECT_NE(table.find(peers[20]), nullptr);
  EXPECT_EQ(table.pending_of(255), std::nullopt);
  EXPECT_EQ(table.bucket(255).size(), 20u);
}

TEST_F(KadRoutingTableTest, DisconnectedEntriesComeFirstLeastRecentlySeenFirst) {
  RoutingTable table(local_, {}, clock_);
  auto p = far_peers(4);
  table.update(p[0], {ma(0)}, EntryStatus::Connected);
  table.update(p[1], {ma(1)}, EntryStatus::Connected);
  table.update(p[2], {ma(2)}, EntryStatus::Disconnected);  // before the connected ones
  EXPECT_EQ(order(table), (std::vector<PeerId>{p[2], p[0], p[1]}));
  table.set_disconnected(p[1]);  // after the other disconnected one
  EXPECT_EQ(order(table), (std::vector<PeerId>{p[2], p[1], p[0]}));
  table.update(p[2], {}, EntryStatus::Connected);  // seen now: last
  EXPECT_EQ(order(table), (std::vector<PeerId>{p[1], p[0], p[2]}));
  // An address learned while disconnected says nothing of liveness: no move.
  table.update(p[0], {ma(9)}, EntryStatus::Disconnected);
  EXPECT_EQ(order(table), (std::vector<PeerId>{p[1], p[0], p[2]}));
}

TEST_F(KadRoutingTableTest, AddressesAreCappedAndReportedWhenNew) {
  RoutingTable table(local_, {.max_addrs_per_peer = 3}, clock_);
  const PeerId p = far_peers(1)[0];
  struct Step {
    std::vector<int> addrs;
    UpdateOutcome outcome;
    bool changed;
    std::vector<int> held;
  };
  // The steps act on one entry in turn, so each `held` is the start of the next. In the fourth,
  // address 4 joins {1, 2, 3} at the cap of 3 and pushes out 1. `changed` is true only if an
  // address was new, so repeating 1 or sending none leaves it false.
  const Step steps[] = {
      {{1}, UpdateOutcome::Inserted, true, {1}},
      {{1}, UpdateOutcome::Updated, false, {1}},
      {{2, 3}, UpdateOutcome::Updated, true, {1, 2, 3}},
      {{4}, UpdateOutcome::Updated, true, {2, 3, 4}},  // the oldest makes room
      {{}, UpdateOutcome::Updated, false, {2, 3, 4}},
  };
  for (const auto& step : steps) {
    std::vector<Multiaddr> addrs;
    for (int i : step.addrs)
      addrs.push_back(ma(i));
    const auto result = table.update(p, addrs, EntryStatus::Connected);
    EXPECT_EQ(result.outcome, step.outcome);
    EXPECT_EQ(result.addresses_changed, step.changed);
    std::vector<Multiaddr> held;
    for (int i : step.held)
      held.push_back(ma(i));
    EXPECT_EQ(table.find(p)->addrs, held);
  }
  // The entry holds {2, 3, 4} by now; after these two removals address 4 alone keeps it in the
  // table.
  table.remove_address(p, ma(2));
  table.remove_address(p, ma(3));
  EXPECT_NE(table.find(p), nullptr);
  table.remove_address(p, ma(4));
  EXPECT_EQ(table.find(p), nullptr);  // no address left: gone
}

}  // namespace
}  // namespace halvo::libp2p::kad
