// Delivery targets of a chat: member order, the preferred device, device expansion in direct
// chats, blocked contacts, LAN-only dial lists, and call candidates.
#include "storage/delivery_targets.h"

#include <gtest/gtest.h>

#include "outbox_fixture.h"
#include "storage/connect_policy.h"
#include "storage/contact_routes.h"
#include "storage/device_affinity.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using testing::test_time_text;

// Seeds a direct chat in a fixture database and compares whole target lists, so both the order of
// the targets and their dial addresses are pinned. The chat's contact c1 has peer P, and its
// account has two active devices, D1 on P and D2 on Q. Each test then changes the stored state,
// such as an affinity, a policy, a device or a membership, and queries again. R starts out unknown
// to the database, so a test can bring it in as a new device, a blocked contact or a peer that
// matches nothing.
const std::string P = test_peer_id(1);
const std::string Q = test_peer_id(2);
const std::string R = test_peer_id(3);
std::string at(const std::string& addr, const std::string& peer) {
  return addr + "/p2p/" + peer;
}

class DeliveryTargetsTest : public testing::DeliveryDb {
 protected:
  DeliveryTargetsTest() {
    add_contact("c1", P, "acct", "verified",
                "[\"/ip4/203.0.113.1/tcp/1\",\"/ip4/10.0.0.1/tcp/1\"]");
    add_chat("chat-1");
    add_member("chat-1", std::string("c1"), "acct");
    add_device("acct", "D1", P, "active", test_time_text(0), test_time_text(-100));
    // D2 was seen an hour after D1 and still comes second in the plain order, because the
    // contact's own peer leads whatever the sighting times are.
    add_device("acct", "D2", Q, "active", test_time_text(3600), test_time_text(-100));
  }
  std::vector<DeliveryTarget> targets(const std::string& chat = "chat-1") {
    auto result = outbox_delivery_targets(storage_, chat, clock_);
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    // EXPECT does not stop the test, so a failed query yields an empty list instead of
    // dereferencing an error.
    return result ? *result : std::vector<DeliveryTarget>{};
  }
};

TEST_F(DeliveryTargetsTest, DirectChatOrderWithAndWithoutAffinity) {
  // Both stored contact addresses belong to P and keep their stored order. Q gets none, since no
  // route has been stored for it.
  const std::vector<DeliveryTarget> plain = {
      {P, {at("/ip4/203.0.113.1/tcp/1", P), at("/ip4/10.0.0.1/tcp/1", P)}, "D1"}, {Q, {}, "D2"}};
  EXPECT_EQ(targets(), plain);

  ASSERT_TRUE(set_chat_device_affinity(storage_, "chat-1", "acct", "D2", Q, "inbound_content",
                                       test_time_text()));
  // The preferred device leads with no extra addresses; the contact's own peer follows as D1.
  const std::vector<DeliveryTarget> preferred = {{Q, {}, "D2"}, {P, {}, "D1"}};
  EXPECT_EQ(targets(), preferred);

  // An affinity naming a peer that is no active device of the account is ignored.
  exec("UPDATE account_devices SET status = 'disabled_local' WHERE device_id = 'D2'");
  EXPECT_EQ(targets(), (std::vector<DeliveryTarget>{plain[0]}));
  // D9 on R was never added as a device, so the preference is stored successfully but has no
  // effect on the list.
  ASSERT_TRUE(set_chat_device_affinity(storage_, "chat-1", "acct", "D9", R, "inbound_content",
                                       test_time_text()));
  EXPECT_EQ(targets(), (std::vector<DeliveryTarget>{plain[0]}));
}

TEST_F(DeliveryTargetsTest, DeviceTiesOrderedByFirstSeenAndStoredRoutesUsed) {
  add_device("acct", "D3", R, "active", test_time_text(3600), test_time_text(-50));
  const std::vector<std::string> routes = {"/ip4/203.0.113.9/udp/9/quic-v1"};
  // The route is stored under the peer id and without a /p2p/ suffix; the suffix is added when the
  // target is built.
  ASSERT_TRUE(upsert_contact_route(storage_, R, routes, "identify", clock_).has_value());
  const auto list = targets();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[1].device_id, "D3");  // same last_seen_at as D2, first seen later
  EXPECT_EQ(list[1].dial_addrs, std::vector<std::string>{at(routes[0], R)});
  EXPECT_EQ(list[2].device_id, "D2");
}

TEST_F(DeliveryTargetsTest, LanOnlyPoliciesRestrictAddresses) {
  for (auto policy : {ConnectPolicy::LanOnly, ConnectPolicy::DegradedNoUplink}) {
    ASSERT_TRUE(set_connect_policy(storage_, policy).has_value());
    EXPECT_EQ(targets()[0].dial_addrs, std::vector<std::string>{at("/ip4/10.0.0.1/tcp/1", P)});
  }
}

TEST_F(DeliveryTargetsTest, GroupChatsBlockedContactsAndMissingChats) {
  add_contact("c2", R, "acct-2", "blocked");
  // An address list that cannot be parsed costs c3 its addresses, not its place among the targets,
  // and the query still succeeds.
  add_contact("c3", Q, "acct-3", "pending", "not json");
  add_chat("group", "group");
  add_member("group", std::string("c1"), "acct");
  add_member("group", std::string("c2"), "acct-2");
  add_member("group", std::string("c3"), "acct-3");
  // A member without a contact id yields no target.
  add_member("group", std::nullopt, "acct-4");
  auto list = targets("group");
  ASSERT_EQ(list.size(), 2U);  // one per non-blocked member contact, no device expansion
  EXPECT_EQ(list[0].peer_id, P);
  EXPECT_EQ(list[1].peer_id, Q);
  EXPECT_TRUE(list[1].dial_addrs.empty());
  EXPECT_EQ(list[1].device_id, std::nullopt);
  EXPECT_TRUE(targets("no-such-chat").empty());

  add_chat("blocked-only");
  add_member("blocked-only", std::string("c2"), "acct-2");
  EXPECT_TRUE(targets("blocked-only").empty());
  // The peer passed in is returned even when the chat itself has no targets.
  EXPECT_EQ(*call_candidate_peers(storage_, "blocked-only", "first", 3, clock_),
            std::vector<std::string>{"first"});
}

TEST_F(DeliveryTargetsTest, CallCandidatesAreDistinctAndLimited) {
  add_device("acct", "D3", R, "active", test_time_text(7200), test_time_text(0));
  add_device("acct", "D4", test_peer_id(4), "active", test_time_text(1), test_time_text(0));
  struct Case {
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // Behind the contact's own peer P the devices rank by last sighting: R at 7200, Q at 3600, peer
  // 4 at 1. Limit 0 still returns the first peer, and limit 9 lists the four distinct peers
  // without repeating Q between R and peer 4.
  const Case cases[] = {
      {0, {Q}},
      {1, {Q}},
      {3, {Q, P, R}},  // Q is first; its own target later is skipped
      {9, {Q, P, R, test_peer_id(4)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*call_candidate_peers(storage_, "chat-1", Q, c.limit, clock_), c.expected) << c.limit;
  }
}

}  // namespace
}  // namespace halvo::storage
