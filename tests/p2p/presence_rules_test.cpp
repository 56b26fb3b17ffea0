// The pure rules of presence and route queries: probe address budgets and contact order, the
// presence registry's windows, route-query pacing on virtual time, the fallback routes a node
// keeps, and signed helper requests.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/signature.h"
#include "p2p/base/presence_registry.h"
#include "p2p/link/signed_helper_request.h"
#include "p2p/node_fixture.h"
#include "p2p/presence/presence_probe.h"
#include "p2p/presence/route_answers.h"
#include "p2p/presence/route_query_pacing.h"
#include "storage/db.h"
#include "storage/presence_leases.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::mas;
using testing::test_peer;
using testing::test_time;
using testing::texts;

// The relay number fixes the host and the relay's peer id while n changes just the port. So
// relay_circuit(1, 1) and relay_circuit(1, 2), on ports 4001 and 4002, are two addresses of the
// same relay.
std::string relay_circuit(int relay, int n) {
  return "/ip4/198.51.100." + std::to_string(relay) + "/tcp/" + std::to_string(4000 + n) + "/p2p/" +
         test_peer(800 + relay).to_string() + "/p2p-circuit";
}

TEST(PresenceProbeAddresses, ADirectAddressThenARotatingRelayThenDistinctRelays) {
  const std::string r1a = relay_circuit(1, 1), r1b = relay_circuit(1, 2), r2a = relay_circuit(2, 3),
                    r2b = relay_circuit(2, 4), direct = "/ip4/203.0.113.9/tcp/4001";
  // Two distinct relays are listed, each twice. The seed modulo the number of distinct relays
  // picks which goes first: 7 % 2 = 1 starts with relay 2, 8 % 2 = 0 with relay 1. Each relay is
  // represented by its first listed address, and the direct address precedes both.
  const std::vector<std::string> listed = {r1a, r1b, r2a, direct, r2b};
  struct Case {
    std::vector<std::string> addrs;
    std::uint64_t seed;
    std::size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {listed, 7, 3, {direct, r2a, r1a}},
      {listed, 8, 3, {direct, r1a, r2a}},
      {listed, 7, 2, {direct, r2a}},
      // Filling up after the distinct relays takes the repeats in order.
      {listed, 0, 5, listed},
      {{r1a, r1b, r2a, r2b}, 1, 3, {r2a, r1a, r1b}},
      // A list that fits is returned unchanged, repeats included.
      {{r1a, r1a, direct}, 5, 3, {r1a, r1a, direct}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.addrs) + " seed " + std::to_string(c.seed));
    const auto addrs = mas(c.addrs);
    // The order is compared too, because a smaller limit cuts the list from the end: with seed 7,
    // a limit of 2 drops r1a.
    EXPECT_EQ(texts(select_probe_addresses(addrs, c.seed, c.limit)), c.expected);
  }
}

TEST(PresenceProbeAddresses, ContactsWithPendingRowsComeFirstInTableOrder) {
  const PeerId a = test_peer(1), b = test_peer(2), c = test_peer(3), d = test_peer(4);
  std::vector<ProbeContact> contacts = {{a.to_string(), {}},
                                        {b.to_string(), {}},
                                        {"not a peer", {}},
                                        {c.to_string(), {}},
                                        {d.to_string(), {}}};
  // The pending peers come out as b, d because the contact list decides the order, not the set.
  // Text that is not a peer id cannot be in the set, so it stays among the remaining contacts in
  // its old place and is not dropped.
  const auto ordered = order_probe_contacts(contacts, PeerIdSet{d, b});
  std::vector<std::string> ids;
  for (const auto& contact : ordered)
    ids.push_back(contact.peer_id_text);
  EXPECT_EQ(ids, (std::vector<std::string>{b.to_string(), d.to_string(), a.to_string(),
                                           "not a peer", c.to_string()}));
}

TEST(PresenceRegistryWindows, LeasesMoveOnlyForwardAndRankByVirtualTime) {
  PresenceRegistry registry;
  const auto t0 = test_time();
  // The return value tells whether the stored window changed, so a repeated or older announcement
  // reports false and leaves the expiry alone.
  EXPECT_TRUE(registry.record_lease("p", t0, t0 + 90s));
  EXPECT_FALSE(registry.record_lease("p", t0, t0 + 90s));        // the same window
  EXPECT_FALSE(registry.record_lease("p", t0 - 60s, t0 + 30s));  // an older, shorter one
  EXPECT_EQ(registry.lease("p")->expires_at, t0 + 90s);
  EXPECT_TRUE(registry.record_lease("p", t0 + 60s, t0 + 150s));

  // The lease now runs from 60 s to 150 s. Only its end matters for the rank: at 0 s, before its
  // start, the peer already counts as online. At 150 s the lease is over, and the peer stays
  // recently online for 600 s more, up to and including 750 s.
  struct Case {
    std::chrono::seconds at;
    PresenceRank rank;
  } cases[] = {{0s, PresenceRank::OnlineP2p},
               {149s, PresenceRank::OnlineP2p},
               {150s, PresenceRank::RecentlyOnline},
               {750s, PresenceRank::RecentlyOnline},
               {751s, PresenceRank::LastSeen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(presence_rank(*registry.lease("p"), t0 + c.at), c.rank);
  }
}

// The peer notes only move forward; a connection stamps route 0 by whether it is on the LAN and
// never makes the peer a WebRTC peer.
TEST(PresenceRegistryNotes, InboundConnectionAndActivityTimesOnlyMoveForward) {
  PresenceRegistry registry;
  const auto t0 = test_time();
  registry.note_inbound("p", t0 + 10s);
  registry.note_inbound("p", t0);  // older: ignored
  EXPECT_EQ(registry.routes("p")->last_inbound, t0 + 10s);
  EXPECT_EQ(registry.routes("p")->last_seen, t0 + 10s);

  // Activity raises last_seen when it is newer, but leaves last_inbound alone, so the two times
  // can part: 20 s against 10 s after the next note.
  registry.note_activity("p", t0 + 5s);  // a route dated earlier than what was heard
  EXPECT_EQ(registry.routes("p")->last_seen, t0 + 10s);
  registry.note_activity("p", t0 + 20s);
  EXPECT_EQ(registry.routes("p")->last_seen, t0 + 20s);
  EXPECT_EQ(registry.routes("p")->last_inbound, t0 + 10s) << "activity is not an inbound message";

  struct Case {
    bool lan;
    std::uint8_t state;
  } cases[] = {{true, kPresenceRouteStateLan}, {false, kPresenceRouteStateLive}};
  for (const auto& c : cases) {
    // Both rounds use the same peer and the same time. The second must still replace the LAN state
    // with the live one, so an equal time does not block the update.
    registry.note_connection("q", c.lan, t0 + 30s);
    const auto routes = registry.routes("q");
    ASSERT_TRUE(routes.has_value());
    ASSERT_TRUE(routes->routes.contains(kPresenceRouteDirect));
    EXPECT_EQ(routes->routes.at(kPresenceRouteDirect), (PresenceRouteRecord{t0 + 30s, c.state}));
    EXPECT_EQ(routes->last_seen, t0 + 30s);
    // Opening a connection counts as seeing the peer, not as hearing a message from it.
    EXPECT_FALSE(routes->last_inbound.has_value());
  }
  EXPECT_TRUE(registry.peers_with_route(kPresenceRouteWebRtc).empty());
}

class PresenceHydration : public testing::ProfileStore {};

TEST_F(PresenceHydration, LiveStoredLeasesFillTheRegistry) {
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  // The outcome needs this time to lie between 09:58, when the "gone" lease ended, and 10:01, when
  // the "live" one ends.
  const auto now = clock_.wall_now();
  ASSERT_TRUE(storage::upsert_presence_lease(*db, "live", "2026-03-01T09:59:00+00:00",
                                             "2026-03-01T10:01:00+00:00", clock_)
                  .has_value());
  ASSERT_TRUE(storage::upsert_presence_lease(*db, "gone", "2026-03-01T09:57:00+00:00",
                                             "2026-03-01T09:58:00+00:00", clock_)
                  .has_value());
  SharedPresenceRegistry registry(kPresenceRegistryPoisoned);
  auto hydrated = hydrate_presence_leases(dir_, registry, now);
  ASSERT_TRUE(hydrated.has_value()) << hydrated.error().message();
  // The count covers the leases loaded into the registry, not the rows stored: two rows, one
  // loaded.
  EXPECT_EQ(*hydrated, 1u);
  auto locked = registry.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE((*locked)->lease("live").has_value());
  EXPECT_FALSE((*locked)->lease("gone").has_value());
}

TEST(RouteQueryPacing, WindowsOnVirtualTime) {
  core::ManualClock clock(test_time());
  NodeState state(clock, {}, [] { return 0s; });
  const PeerId target = test_peer(1), helper = test_peer(2);

  // A miss backs the target off for 60 s, unless a query about it is still out.
  note_route_query_miss(state, target);
  EXPECT_FALSE(route_query_target_ready(state, target));
  // The target is ready again at exactly 60 s; the end of the window is not part of it.
  clock.advance(60s);
  EXPECT_TRUE(route_query_target_ready(state, target));
  // From here on a query about the target is out, through the helper. It stays in the table to the
  // end of the test, which is why the next miss starts no back-off and the target remains ready.
  state.presence.route_queries_in_flight.put(
      1, std::make_unique<PendingRouteQuery>(target, helper, RouteQueryPurpose::PresenceStatus));
  note_route_query_miss(state, target);
  EXPECT_TRUE(route_query_target_ready(state, target));
  EXPECT_TRUE(route_query_pending_for(state, target));
  // Giving a purpose narrows the lookup: the pending query is for presence status, so it does not
  // count as one for delivery discovery.
  EXPECT_FALSE(route_query_pending_for(state, target, RouteQueryPurpose::DeliveryDiscovery));
  EXPECT_TRUE(route_query_pending_at(state, helper));

  // Success windows: 10 s always, 300 s more when nothing waits in the outbox.
  EXPECT_TRUE(note_route_query_success(state, target, false));
  // True means the success was recorded. This second one comes within 10 s of the first and does
  // not restart the window.
  EXPECT_FALSE(note_route_query_success(state, target, true));  // inside the 10 s window
  // Despite its name, route_query_cooldown returns true once the target may be asked again. The
  // last argument says whether something waits in the outbox.
  EXPECT_FALSE(route_query_cooldown(state, target, true));
  clock.advance(10s);
  EXPECT_TRUE(route_query_cooldown(state, target, true));
  EXPECT_FALSE(route_query_cooldown(state, target, false));
  // Both windows count from the recorded success. With mail waiting the target is free after 10 s;
  // without it, after 10 + 290 = 300 s.
  clock.advance(290s);
  EXPECT_TRUE(route_query_cooldown(state, target, false));

  // Helper deadlines: 60 s after a failure, 2 s after an answer.
  EXPECT_TRUE(route_query_helper_ready(state, helper));
  // The spacing deadline is written by hand here, as if the helper had just answered. The query
  // still pending at this helper does not make it unready by itself; the deadline does.
  set_deadline(state.presence.tables.route_query_helper_spacing, helper,
               clock.monotonic_now() + kRouteQueryHelperSpacing);
  EXPECT_FALSE(route_query_helper_ready(state, helper));
  clock.advance(2s);
  EXPECT_TRUE(route_query_helper_ready(state, helper));
}

TEST(RouteQueryFallbackRoutes, OnlyPublicAddressesOfTheTargetItselfAndAtMostSix) {
  const PeerId target = test_peer(1);
  const std::string own = "/p2p/" + target.to_string();
  // One usable address comes first, and its repeat closes the list. The entries between them fail
  // for different reasons, and each is skipped without ending the search.
  std::vector<std::string> answer = {
      "/ip4/203.0.113.1/tcp/4001" + own,
      "/ip4/192.168.1.5/tcp/4001" + own,                            // private
      "not an address",                                             //
      "/ip4/203.0.113.2/tcp/4001",                                  // names no peer
      "/ip4/203.0.113.3/tcp/4001/p2p/" + test_peer(2).to_string(),  // someone else
      "/ip4/127.0.0.1/tcp/4001" + own,                              // loopback
      "/ip4/203.0.113.1/tcp/4001" + own,                            // repeat
  };
  // Adds ten usable addresses, .10 to .19, which makes eleven distinct ones with .1. The limit of
  // six keeps .1 and then .10 to .14, in the order of the answer. The repeat takes no slot, or .1
  // would appear again at index 1.
  for (int i = 10; i < 20; ++i)
    answer.push_back("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001" + own);
  const auto kept = texts(usable_fallback_routes(target, answer));
  // The lines below index up to 5, so a shorter result has to stop the test here.
  ASSERT_EQ(kept.size(), kMaxHintRoutes);
  EXPECT_EQ(kept[0], "/ip4/203.0.113.1/tcp/4001" + own);
  EXPECT_EQ(kept[1], "/ip4/203.0.113.10/tcp/4001" + own);
  EXPECT_EQ(kept[5], "/ip4/203.0.113.14/tcp/4001" + own);
}

TEST(SignedHelperRequests, EndpointFromTheFirstTlsWebSocketAddressOnPort443WithADnsName) {
  const std::string p2p = "/p2p/" + test_peer(1).to_string();
  // The first case has two usable addresses and the first one wins; it also shows that /tls/ws and
  // /wss are both accepted. A trailing peer id is ignored, and a dns6 name serves as well as dns4.
  // Another port, a bare IP, a dnsaddr name or plain TCP gives no URL.
  struct Case {
    std::vector<std::string> addrs;
    std::optional<std::string> url;
  } cases[] = {
      {{"/dns4/a.example/tcp/443/tls/ws", "/dns4/b.example/tcp/443/wss"},
       "https://a.example/presence"},
      {{"/dns4/a.example/tcp/8443/wss"}, std::nullopt},
      {{"/ip4/203.0.113.1/tcp/443/wss"}, std::nullopt},
      {{"/dnsaddr/a.example/tcp/443/wss"}, std::nullopt},
      {{"/dns4/a.example/tcp/443"}, std::nullopt},
      {{"/dns6/v6.example/tcp/443/tls/ws" + p2p}, "https://v6.example/presence"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.addrs));
    EXPECT_EQ(helper_https_url(mas(c.addrs), "/presence"), c.url);
  }
}

TEST(SignedHelperRequests, TheBodySignsTheDomainKeyTimeAndExactInnerJson) {
  // The key is new on each run, so the signature is verified against it and not compared with a
  // fixed text.
  const auto identity = libp2p::Keypair::generate();
  const std::string inner = R"({"protocol_version":"/halvo/route-query/1.0.0","request_id":"r"})";
  auto signed_request =
      sign_helper_request(HelperRequestKind::RouteQuery, identity, inner, test_time());
  ASSERT_TRUE(signed_request.has_value());
  // Fits the base64 of the 36-byte encoded libp2p public key (36 / 3 * 4 = 48); the raw 32-byte
  // key would take 44 characters.
  EXPECT_EQ(signed_request->public_key.size(), 48u);
  // test_time() in Unix seconds, 2026-03-01 10:00:00 UTC.
  EXPECT_EQ(signed_request->timestamp_unix_seconds, 1772359200);
  const std::string body = signed_request->serialize_json();
  // The whole text is compared, so the member order is fixed and the inner JSON must be embedded
  // byte for byte. Parsing and rewriting it could change spacing or order, and the digest would no
  // longer match.
  EXPECT_EQ(body, R"({"public_key":")" + signed_request->public_key +
                      R"(","timestamp_unix_seconds":1772359200,"signature":")" +
                      signed_request->signature + R"(","request":)" + inner + "}");
  // The digest is computed here on its own from the domain, the key text, the time and the inner
  // text, so the check does not rest on what the signing call reports about itself.
  const auto digest = signed_helper_request_digest("halvo-route-query-http/1",
                                                   signed_request->public_key, 1772359200, inner);
  const auto signature = core::base64_decode(signed_request->signature);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(
      crypto::verify_ed25519_signature(identity.ed25519().public_key(), digest, *signature));
  // Another domain, a changed byte of the inner text: another digest.
  EXPECT_NE(digest, signed_helper_request_digest("halvo-presence-http/1",
                                                 signed_request->public_key, 1772359200, inner));
  // A single trailing space, meaningless to a JSON parser, is enough to change the digest.
  EXPECT_NE(digest,
            signed_helper_request_digest("halvo-route-query-http/1", signed_request->public_key,
                                         1772359200, inner + " "));
  // A time before the Unix epoch is clamped: 5 s before it gives 0, not a negative or wrapped
  // number, and signing still succeeds.
  auto early = sign_helper_request(HelperRequestKind::Presence, identity, "{}",
                                   std::chrono::system_clock::time_point(-5s));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->timestamp_unix_seconds, 0);
}

}  // namespace
}  // namespace halvo::p2p
