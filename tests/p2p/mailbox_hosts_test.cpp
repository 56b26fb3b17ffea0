// Mailbox host health (failure streaks, parking, coalesced batches, lease invalidation) and the
// choice of host and item lifetime for a deposit, on plain node state and virtual time.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/mailbox/mailbox_health.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::test_peer;

class MailboxHosts : public ::testing::Test {
 protected:
  core::ManualClock clock_{testing::test_time()};
  NodeState state_{clock_, {}, [] { return 0s; }};
  MailboxState& mailbox_ = state_.mailbox;
  std::chrono::steady_clock::time_point now_ = clock_.monotonic_now();
};

TEST_F(MailboxHosts, DataPlaneParksOnTheSecondFailureAndRecoversOnSuccess) {
  const PeerId host = test_peer(1);
  EXPECT_FALSE(note_data_plane_failure(mailbox_, host, now_));
  EXPECT_FALSE(mailbox_host_parked(mailbox_, host, now_));
  EXPECT_TRUE(note_data_plane_failure(mailbox_, host, now_));
  EXPECT_EQ(*mailbox_.data_plane_failure_streaks.find(host), 2u);
  EXPECT_TRUE(mailbox_host_parked(mailbox_, host, now_ + 179s));
  EXPECT_FALSE(mailbox_host_parked(mailbox_, host, now_ + 180s));
  // After the cool-down the streak is kept: the next failure parks again at once.
  EXPECT_TRUE(note_data_plane_failure(mailbox_, host, now_ + 200s));
  note_data_plane_success(mailbox_, host);
  EXPECT_FALSE(mailbox_host_parked(mailbox_, host, now_ + 200s));
  EXPECT_FALSE(note_data_plane_failure(mailbox_, host, now_ + 200s));
}

// Counted target failures in batches 1.. give no parking, then 60, 120, 240, 480, 960, 1800 s.
TEST_F(MailboxHosts, TargetCooldownGrowsWithTheStreak) {
  const PeerId host = test_peer(2);
  const std::vector<std::optional<std::chrono::seconds>> expected = {
      std::nullopt, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s, 1800s, 1800s, 1800s, 1800s};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const bool parked = note_mailbox_target_failure(mailbox_, host, i + 1, now_);
    EXPECT_EQ(parked, expected[i].has_value());
    if (expected[i]) {
      EXPECT_EQ(*mailbox_.target_parked_until.find(host), now_ + *expected[i]);
    }
  }
  note_mailbox_target_success(mailbox_, host);
  EXPECT_FALSE(mailbox_host_parked(mailbox_, host, now_));
  EXPECT_FALSE(mailbox_.target_failure_streaks.contains(host));
}

TEST_F(MailboxHosts, FailuresOfOneBatchCountOnceUntilTheBatchIsForgotten) {
  const PeerId host = test_peer(3);
  EXPECT_FALSE(note_mailbox_target_failure(mailbox_, host, 7, now_));
  EXPECT_FALSE(note_mailbox_target_failure(mailbox_, host, 7, now_));
  EXPECT_FALSE(note_mailbox_target_failure(mailbox_, host, 7, now_));
  EXPECT_EQ(*mailbox_.target_failure_streaks.find(host), 1u);
  // 64 newer batches push batch 7 out; a late report of it counts again.
  for (std::uint64_t batch = 100; batch < 164; ++batch)
    (void)note_mailbox_target_failure(mailbox_, host, batch, now_);
  const std::uint32_t before = *mailbox_.target_failure_streaks.find(host);
  EXPECT_TRUE(note_mailbox_target_failure(mailbox_, host, 7, now_));
  EXPECT_EQ(*mailbox_.target_failure_streaks.find(host), before + 1);
}

TEST_F(MailboxHosts, LeaseIsDroppedOnlyForItsOwnHost) {
  mailbox_.https_lease = MailboxLease{test_peer(4), now_ + 30s};
  invalidate_https_mailbox_route_lease(mailbox_, test_peer(5), "no_wss_endpoint");
  ASSERT_TRUE(mailbox_.https_lease.has_value());
  invalidate_https_mailbox_route_lease(mailbox_, test_peer(4), "no_wss_endpoint");
  EXPECT_FALSE(mailbox_.https_lease.has_value());
}

TEST_F(MailboxHosts, CandidatesAreSortedBootstrapMailboxesWithParkedOnesLast) {
  std::vector<PeerId> peers = {test_peer(11), test_peer(12), test_peer(13)};
  for (const auto& peer : peers) {
    state_.helpers.add_bootstrap_peer(peer);
    state_.helpers.note_mailbox_host(peer);
  }
  state_.helpers.note_mailbox_host(test_peer(14));  // not a bootstrap node
  std::sort(peers.begin(), peers.end(),
            [](const PeerId& a, const PeerId& b) { return a.to_string() < b.to_string(); });
  EXPECT_EQ(message_mailbox_candidates(state_, now_), peers);

  // Three candidates and attempt 4 choose the second (4 mod 3 = 1).
  EXPECT_EQ(choose_mailbox_host(state_, peers, 4, now_).host, peers[1]);
  // A live lease on a candidate wins every attempt; once expired, rotation resumes.
  mailbox_.https_lease = MailboxLease{peers[2], now_ + 30s};
  for (std::uint32_t attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EQ(choose_mailbox_host(state_, peers, attempt, now_).host, peers[2]);
  }
  EXPECT_EQ(choose_mailbox_host(state_, peers, 0, now_ + 31s).host, peers[0]);

  // A parked host drops out while an unparked one remains; when all are parked all stay.
  mailbox_.target_parked_until.insert_or_assign(peers[0], now_ + 60s);
  EXPECT_EQ(message_mailbox_candidates(state_, now_), (std::vector<PeerId>{peers[1], peers[2]}));
  for (const auto& peer : peers)
    mailbox_.data_plane_parked_until.insert_or_assign(peer, now_ + 60s);
  EXPECT_EQ(message_mailbox_candidates(state_, now_), peers);
  // A parked lease host is not reused.
  EXPECT_EQ(choose_mailbox_host(state_, {peers[0], peers[1]}, 1, now_).host, peers[1]);
}

TEST_F(MailboxHosts, ItemLifetimeFollowsTheModeAndTheHost) {
  struct Row {
    MailboxMode mode;
    std::optional<std::int64_t> host_ttl;
    std::int64_t expected;
  };
  const std::vector<Row> rows = {
      {MailboxMode::OfflineStoreAndForward, std::nullopt, 900},
      {MailboxMode::OfflineStoreAndForward, 30, 60},
      {MailboxMode::OfflineStoreAndForward, 3600, 3600},
      {MailboxMode::OfflineStoreAndForward, 400000, 259200},
      {MailboxMode::HttpsTransit, 3600, 180},
      {MailboxMode::SignalingEphemeral, std::nullopt, 180},
  };
  const PeerId host = test_peer(20);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    mailbox_.ttl_by_host.clear();
    if (row.host_ttl)
      mailbox_.ttl_by_host.insert_or_assign(host, *row.host_ttl);
    EXPECT_EQ(mailbox_ttl_seconds(state_, host, row.mode), row.expected);
  }
}

}  // namespace
}  // namespace halvo::p2p
