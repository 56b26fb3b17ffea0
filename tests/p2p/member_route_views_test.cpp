// The chat transport view of each member: live route, stored fallback, names and store errors.
#include "p2p/base/member_route_views.h"

#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using testing::test_peer;

class MemberRouteViewsTest : public testing::ProfileStore {
 protected:
  // Only stored_ gets a contact and a route in the store. live_ and absent_ have neither, so
  // whatever a view shows for them comes from the tracker, the connected set or the member's own
  // fields.
  MemberRouteViewsTest() {
    add_contact("c1", stored_);
    add_route(stored_, "/ip4/203.0.113.7/tcp/4001/p2p/" + stored_.to_string());
  }

  std::vector<PeerStatusView> views(const std::vector<ChatMemberRef>& members) {
    auto result = chat_member_route_views(members, sources_, dir_, key_, clock_);
    // An error is recorded as a test failure and becomes an empty list, so callers assert the size
    // before they index.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? *result : std::vector<PeerStatusView>{};
  }

  core::Bytes key_ = core::Bytes(32, 7);
  PeerId live_ = test_peer(1);
  PeerId stored_ = test_peer(2);
  PeerId absent_ = test_peer(3);
  SharedPeerRouteTracker tracker_{kRouteTrackerPoisoned, clock_};
  std::unordered_set<std::string> connected_;
  // Points at tracker_ and connected_, so what a test changes in them reaches the next views()
  // call.
  MemberRouteSources sources_{&tracker_, &connected_, {}};
};

TEST_F(MemberRouteViewsTest, LiveStoredAndUnknownMembers) {
  {
    // The block drops the lock before views() has the same tracker read.
    auto locked = tracker_.lock();
    ASSERT_TRUE(locked);
    (void)(*locked)->connection_opened(1, live_, ma("/ip4/192.168.1.5/udp/1/quic-v1"));
  }
  // stored_ is left out, so its view must come out as not connected although it has a route.
  connected_ = {live_.to_string(), absent_.to_string()};
  const auto name = crypto::encrypt_field(key_, "Ada");
  ASSERT_TRUE(name);
  const auto result = views({{live_.to_string(), *name},
                             {stored_.to_string(), "not-encrypted"},
                             {absent_.to_string(), *name},
                             {"garbage", ""}});
  ASSERT_EQ(result.size(), 4U);
  EXPECT_EQ(result[0], (PeerStatusView{live_.to_string(), "Ada", true, RouteScope::Lan,
                                       RouteKind::DirectLanQuic}));
  // A name that does not decrypt becomes empty and does not fail the view. The route is the one
  // the fixture stored.
  EXPECT_EQ(result[1], (PeerStatusView{stored_.to_string(), "", false, RouteScope::Internet,
                                       RouteKind::DirectTcp}));
  // Connected without a known route: kind unknown, and no stored route to fall back on.
  EXPECT_EQ(result[2], (PeerStatusView{absent_.to_string(), "Ada", true, RouteScope::Unknown,
                                       RouteKind::Unknown}));
  // An id that is no peer id still takes its place, so the results stay in step with the members.
  EXPECT_EQ(result[3].kind, RouteKind::None);
}

TEST_F(MemberRouteViewsTest, AnOpenChannelSkipsTheStoreAndCountsAsConnected) {
  // connected_ stays empty, so only this callback can make the peer connected. The fixture did
  // store a route for it, so the kind None below shows that the fallback was skipped.
  sources_.channel_open = [&](std::string_view peer) { return peer == stored_.to_string(); };
  const auto result = views({{stored_.to_string(), ""}});
  ASSERT_EQ(result.size(), 1U);
  EXPECT_TRUE(result[0].connected);
  EXPECT_EQ(result[0].kind, RouteKind::None);
}

TEST_F(MemberRouteViewsTest, AStoreErrorFailsTheWholeView) {
  exec("DROP TABLE contact_peer_routes");
  const std::vector<ChatMemberRef> members = {{stored_.to_string(), ""}};
  // Called directly, because views() would count the expected error as a failure.
  EXPECT_FALSE(chat_member_route_views(members, sources_, dir_, key_, clock_).has_value());
}

}  // namespace
}  // namespace halvo::p2p
