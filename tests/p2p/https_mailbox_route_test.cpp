// The choice of helper for the node's HTTPS mailbox traffic: the lease, cool-downs and the
// rotation over cooled helpers, on plain node state, an empty profile store and virtual time.
#include "p2p/mailbox/https_mailbox_route.h"

#include <gtest/gtest.h>

#include "p2p/mailbox/mailbox_health.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;

// Helpers 1 to 3 each learn one address in the constructor, so any of them can yield a route. A
// peer that is not set up here, such as test_peer(9), has no endpoint and serves as the negative
// case.
class HttpsMailboxRouteTest : public testing::ProfileStore {
 protected:
  HttpsMailboxRouteTest() {
    for (int i = 1; i <= 3; ++i) {
      auto& learned = state_.peer_dial_addrs.get_or_insert(
          helper(i), [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
      learned.insert(ma("/dns4/h" + std::to_string(i) + ".test/tcp/443/wss"));
    }
  }
  static PeerId helper(int i) { return test_peer(i); }
  // Reduces a route to its helper's id, so that tests compare plain ids. Every route found on the
  // way must also carry at least one endpoint.
  std::optional<PeerId> choose(std::vector<PeerId> candidates, bool allow_cooled, bool lease_mode) {
    auto route = select_https_mailbox_route(state_, dir_, std::move(candidates), "test",
                                            allow_cooled, lease_mode);
    if (!route)
      return std::nullopt;
    EXPECT_FALSE(route->endpoints.empty());
    return route->helper;
  }
  // The clock is virtual and no test here advances it, so a helper cooled for 60s stays cooled
  // until its entry is cleared.
  void cool(int i) {
    state_.mailbox.target_parked_until.insert_or_assign(helper(i), clock_.monotonic_now() + 60s);
  }
  void lease(int i, std::chrono::seconds left) {
    state_.mailbox.https_lease = MailboxLease{helper(i), clock_.monotonic_now() + left};
  }

  NodeState state_{clock_, {}};
  const std::vector<PeerId> all_{helper(1), helper(2), helper(3)};
};

// Helper 1 is healthy and stands first in the list, so the answer helper 2 can only come from the
// lease.
TEST_F(HttpsMailboxRouteTest, ALiveLeaseWinsOverAnEarlierHealthyHelper) {
  lease(2, 30s);
  EXPECT_EQ(choose(all_, false, true), helper(2));
  EXPECT_TRUE(state_.mailbox.https_lease.has_value());  // reused, not extended
  EXPECT_EQ(state_.mailbox.https_lease->expires, clock_.monotonic_now() + 30s);
}

TEST_F(HttpsMailboxRouteTest, AnUnusableLeaseIsClearedAndTheWalkDecides) {
  struct Case {
    std::string name;
    std::chrono::seconds left;
    std::vector<PeerId> candidates;
    bool cooled;
    std::optional<PeerId> expected;
  };
  // The lease is on helper 2 in every row. The first row leaves 0s, which makes the expiry equal
  // to now, and that already counts as expired.
  const std::vector<Case> cases = {
      {"expires exactly now", 0s, all_, false, helper(1)},
      {"helper no longer a candidate", 30s, {helper(1), helper(3)}, false, helper(1)},
      {"helper cooled", 30s, all_, true, helper(1)},
      {"no candidates at all", 30s, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the cool-down that the "helper cooled" row leaves behind, so that the rows do not
    // depend on their order.
    state_.mailbox.target_parked_until.clear();
    lease(2, c.left);
    if (c.cooled)
      cool(2);
    EXPECT_EQ(choose(c.candidates, false, true), c.expected);
    EXPECT_FALSE(state_.mailbox.https_lease.has_value());
  }
}

// Helper 1 is cooled and the lease names helper 2, so reading either of them would give helper 2
// instead of helper 1.
TEST_F(HttpsMailboxRouteTest, WithoutLeaseModeCoolDownsAndTheLeaseAreNotRead) {
  cool(1);
  lease(2, 30s);
  EXPECT_EQ(choose(all_, false, false), helper(1));
  EXPECT_TRUE(state_.mailbox.https_lease.has_value());
}

TEST_F(HttpsMailboxRouteTest, CooledHelpersAreSkippedOrRotatedThrough) {
  cool(1);
  EXPECT_EQ(choose(all_, false, true), helper(2));  // the first uncooled one
  cool(2);
  cool(3);
  EXPECT_EQ(choose(all_, false, true), std::nullopt);
  // Allowed: successive calls rotate through the cooled helpers.
  std::vector<PeerId> picked;
  // All three helpers are cooled by now. Four calls give 1, 2, 3 and then 1 again, which shows
  // that the position is kept between calls and wraps.
  for (int i = 0; i < 4; ++i)
    picked.push_back(*choose(all_, true, true));
  EXPECT_EQ(picked, (std::vector<PeerId>{helper(1), helper(2), helper(3), helper(1)}));
  // A helper without any endpoint is never chosen.
  EXPECT_EQ(choose({test_peer(9)}, true, true), std::nullopt);
}

}  // namespace
}  // namespace halvo::p2p
