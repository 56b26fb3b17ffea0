// The dial-candidate builders over a real profile database and a node state on virtual time:
// policy, presence, stored routes, relay expansion, reached addresses, filters and order.
#include "p2p/base/dial_candidates.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using storage::ConnectPolicy;
using testing::ma;
using testing::mas;
using testing::test_peer;
using testing::texts;

// Fixture in which a contact for `target_` exists before each test starts. Tests put addresses
// into the stored routes, the presence cache, the reached addresses or the hints, then compare the
// text list that `build` returns. The comparison covers order and repeats as well as membership,
// so a change in ranking breaks these tests just as a change in filtering does.
class DialCandidatesTest : public testing::ProfileStore {
 protected:
  DialCandidatesTest() { add_contact("c1", target_); }

  std::string at(const std::string& addr) const { return addr + "/p2p/" + t_; }
  std::string circuit(const std::string& base, const PeerId& relay) const {
    return base + "/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" + t_;
  }
  // Writes straight into the verified cache, so no signature is involved. The expiry counts from
  // the clock's present wall time, and a second call replaces the entry and starts a new lifetime.
  // `clock_.advance` can therefore expire it without waiting.
  void presence(const std::vector<std::string>& routes, std::chrono::seconds lifetime) {
    state_.presence.signed_cache.insert_or_assign(
        target_, VerifiedPresence{mas(routes), routes, clock_.wall_now() + lifetime});
  }
  std::vector<std::string> build(bool use_presence, std::vector<std::string> hints = {}) {
    return texts(build_peer_dial_candidates(state_, dir_, target_, mas(hints), use_presence));
  }

  PeerId target_ = test_peer(1);
  // Built from `target_`, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string t_ = target_.to_string();
  NodeState state_{clock_, {}};
};

// A contact without any address is not an error: both modes return an empty list.
TEST_F(DialCandidatesTest, NothingKnownGivesNothing) {
  EXPECT_TRUE(build(false).empty());
  EXPECT_TRUE(build(true).empty());
}

TEST_F(DialCandidatesTest, PolicyDecidesWhetherPublicRoutesSurvive) {
  // The public route is stored first, yet `both` below starts with the LAN one. The expectation
  // thus checks the ranking of private before public, not the insertion order.
  add_route(target_, at("/ip4/203.0.113.7/tcp/4001"));
  add_route(target_, at("/ip4/192.168.1.5/tcp/4001"));
  struct Case {
    std::string stored;
    bool uplink;
    bool use_presence;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> both = {at("/ip4/192.168.1.5/tcp/4001"),
                                         at("/ip4/203.0.113.7/tcp/4001")};
  const std::vector<std::string> lan = {at("/ip4/192.168.1.5/tcp/4001")};
  // The uplink matters only for a stored "standard". A stored "lan_only" or "degraded_no_uplink"
  // restricts the list to the LAN route even when there is an uplink or presence is used.
  const Case cases[] = {
      {"standard", true, false, both},
      {"standard", false, false, lan},  // no uplink: degraded, LAN only
      {"standard", false, true, both},  // with presence the missing uplink is not held against it
      {"lan_only", true, false, lan},
      {"lan_only", false, true, lan},
      {"degraded_no_uplink", true, true, lan},
  };
  for (const auto& c : cases) {
    // Policy and uplink outlive a loop round, so both are set again for each row.
    set_policy(c.stored);
    state_.helpers.set_uplink(c.uplink);
    EXPECT_EQ(build(c.use_presence), c.expected)
        << c.stored << " uplink=" << c.uplink << " presence=" << c.use_presence;
  }
}

TEST_F(DialCandidatesTest, FreshPresenceLeadsWithAtMostTwoOthersAndLastSuccessFirst) {
  state_.helpers.set_uplink(true);
  const auto relay = test_peer(5);
  const auto p1 = circuit("/ip4/203.0.113.50/tcp/4001", relay);
  const auto p2 = circuit("/ip4/203.0.113.50/udp/443/quic-v1", relay);
  for (int i = 1; i <= 4; ++i) {
    add_route(target_, at("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001"));
  }
  presence({p1, p2}, 300s);
  auto result = build(true);
  // Two presence circuits and four stored routes would make six. Behind fresh presence only two
  // others are kept, so 2 + 2 = 4.
  ASSERT_EQ(result.size(), 4U);
  EXPECT_EQ(std::vector(result.begin(), result.begin() + 2), (std::vector<std::string>{p1, p2}));

  // The most recent successful route goes first of all.
  const auto winner = at("/ip4/203.0.113.4/tcp/4001");
  // Changes the row directly, so that exactly one of the four stored routes has a success on
  // record. It must then come before `p1`, although presence is still fresh.
  exec(
      "UPDATE contact_peer_routes SET last_success_at = '2026-03-01T09:00:00+00:00', "
      "success_count = 1 WHERE multiaddr = '" +
      winner + "'");
  result = build(true);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front(), winner);

  // Expired presence: no routes, no regrouping.
  presence({p1, p2}, 300s);
  // One second past the renewed 300 s lifetime. The four results are now the four stored routes:
  // the limit of two others applied only while presence was fresh.
  clock_.advance(301s);
  result = build(true);
  EXPECT_EQ(result.size(), 4U);
  EXPECT_EQ(std::count(result.begin(), result.end(), p1), 0);
}

TEST_F(DialCandidatesTest, RelaysExpandFromStoredNodesAndCoolingRelaysDrop) {
  state_.helpers.set_uplink(true);
  const auto relay = test_peer(5);
  const auto cooling = test_peer(6);
  // Two bases for one relay. The build turns each into a circuit to the target, which is how the
  // QUIC circuit gets into the result although no hint names it.
  add_bootstrap("r", relay, {"/ip4/198.51.100.5/tcp/4001", "/ip4/198.51.100.5/udp/443/quic-v1"});
  const auto hint = circuit("/ip4/198.51.100.5/tcp/4001", relay);
  const auto cold = circuit("/ip4/198.51.100.6/tcp/4001", cooling);
  // The cool-down is keyed by the relay's peer id, not by an address, so it removes `cold` even
  // though that circuit was handed in as a hint.
  state_.relays.cool_down_peer(cooling, clock_.monotonic_now() + 60s);
  const auto result = build(false, {hint, cold});
  // The stored TCP base expands to the same text as `hint`. It appears once, in the hint's place
  // at the front, followed by the expanded QUIC circuit.
  EXPECT_EQ(result,
            (std::vector<std::string>{hint, circuit("/ip4/198.51.100.5/udp/443/quic-v1", relay)}));

  // A backing-off relay base drops the circuits over it only.
  state_.relays.back_off_base_until(relay, ma("/ip4/198.51.100.5/udp/443/quic-v1"),
                                    clock_.monotonic_now() + 60s);
  EXPECT_EQ(build(false, {hint}), (std::vector<std::string>{hint}));
}

TEST_F(DialCandidatesTest, ReachedAddressesJoinAndBlockedRoutesLeave) {
  state_.helpers.set_uplink(true);
  // The reference points into the node state, so the addresses inserted through it are what the
  // next build reads. They are stored without the peer suffix and come out of the build with it.
  auto& reached = state_.peer_dial_addrs.get_or_insert(
      target_, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  reached.insert(ma("/ip4/203.0.113.9/udp/4001/quic-v1"));
  reached.insert(ma("/ip4/127.0.0.1/tcp/4001"));  // never dialled
  // The last argument is the time until which the route is blocked. Until the clock passes it, the
  // route must stay out of every list.
  add_route(target_, at("/ip4/203.0.113.8/tcp/4001"), "identify", "2026-03-01T11:00:00+00:00");
  // The blocked route is also given as a hint, which must not bring it back: the block holds for
  // the address, whatever source names it. The second hint gains the missing peer suffix, and the
  // reached address precedes it.
  const auto result = build(false, {at("/ip4/203.0.113.8/tcp/4001"), "/ip4/203.0.113.7/tcp/1"});
  EXPECT_EQ(result, (std::vector<std::string>{at("/ip4/203.0.113.9/udp/4001/quic-v1"),
                                              at("/ip4/203.0.113.7/tcp/1")}));
  clock_.advance(2h);  // the cool-down ended: the route comes back, once though both name it
  EXPECT_EQ(build(false, {at("/ip4/203.0.113.8/tcp/4001")}),
            (std::vector<std::string>{at("/ip4/203.0.113.9/udp/4001/quic-v1"),
                                      at("/ip4/203.0.113.8/tcp/4001")}));
  // A hint without the peer suffix is the same address once the suffix is added.
  EXPECT_EQ(build(false, {"/ip4/203.0.113.8/tcp/4001"}),
            (std::vector<std::string>{at("/ip4/203.0.113.9/udp/4001/quic-v1"),
                                      at("/ip4/203.0.113.8/tcp/4001")}));
}

TEST_F(DialCandidatesTest, UndialableHintsAreRefused) {
  state_.helpers.set_uplink(true);
  // Loopback, unspecified and link-local addresses are dropped one by one without spoiling the
  // list, so the one public hint survives.
  EXPECT_EQ(build(false, {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/1", "/ip4/0.0.0.0/tcp/1",
                          "/ip4/169.254.0.9/tcp/1", "/ip4/203.0.113.7/tcp/1"}),
            (std::vector<std::string>{at("/ip4/203.0.113.7/tcp/1")}));
  // The presence mode applies the same filter. With its only hint refused, the result is an empty
  // list.
  EXPECT_EQ(build(true, {"/ip4/127.0.0.1/tcp/4001"}), std::vector<std::string>{});
}

TEST_F(DialCandidatesTest, ConnectPolicyAsTheNodeAppliesIt) {
  struct Case {
    std::string stored;
    bool uplink;
    ConnectPolicy expected;
  };
  const Case cases[] = {
      {"lan_only", true, ConnectPolicy::LanOnly},
      {"lan_only", false, ConnectPolicy::LanOnly},
      {"standard", false, ConnectPolicy::DegradedNoUplink},
      {"standard", true, ConnectPolicy::Standard},
      {"degraded_no_uplink", true, ConnectPolicy::DegradedNoUplink},
  };
  for (const auto& c : cases) {
    set_policy(c.stored);
    EXPECT_EQ(load_connect_policy(c.uplink, dir_), c.expected) << c.stored << c.uplink;
  }
  // A regular file used as a parent directory. No profile can be opened below it, which forces the
  // read of the policy to fail.
  const auto file = dir_ / "plain-file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // An unreadable policy counts as "standard", so the uplink alone decides: standard with one,
  // degraded without.
  EXPECT_EQ(load_connect_policy(true, file / "p"), ConnectPolicy::Standard);
  EXPECT_EQ(load_connect_policy(false, file / "p"), ConnectPolicy::DegradedNoUplink);
}

TEST_F(DialCandidatesTest, PresenceProbeCandidates) {
  state_.helpers.set_uplink(true);
  add_route(target_, at("/ip4/203.0.113.7/tcp/4001"));
  // Contact addresses pass the same steps as hints: loopback is dropped and the peer suffix is
  // added. The stored route joins behind the private address.
  const auto result = texts(build_presence_probe_candidates(
      state_, dir_, target_, mas({"/ip4/192.168.1.9/tcp/1", "/ip4/127.0.0.1/tcp/1"})));
  EXPECT_EQ(result, (std::vector<std::string>{at("/ip4/192.168.1.9/tcp/1"),
                                              at("/ip4/203.0.113.7/tcp/4001")}));
}

// With the node's store pool both builds read every source through one lent connection, which
// goes back to the pool, and give what a build on its own connections gives.
TEST_F(DialCandidatesTest, BuildsOnThePoolReadOneLentConnectionAndAgree) {
  state_.helpers.set_uplink(true);
  const auto relay = test_peer(5);
  add_bootstrap("r", relay, {"/ip4/198.51.100.5/tcp/4001", "/ip4/198.51.100.5/udp/443/quic-v1"});
  add_route(target_, at("/ip4/203.0.113.7/tcp/4001"));
  add_route(target_, at("/ip4/192.168.1.5/tcp/4001"));
  // A blocked route that is also among the hints, so agreement between the two builds includes the
  // lookup of blocks.
  add_route(target_, at("/ip4/203.0.113.8/tcp/4001"), "identify", "2026-03-01T11:00:00+00:00");
  presence({circuit("/ip4/203.0.113.50/tcp/4001", relay)}, 10min);
  const std::vector<std::string> hints = {circuit("/ip4/198.51.100.5/tcp/4001", relay),
                                          at("/ip4/203.0.113.8/tcp/4001")};
  storage::StorePool pool;
  for (const auto& policy : {"standard", "lan_only"}) {
    set_policy(policy);
    for (const bool use_presence : {false, true}) {
      // Computed under the same policy, state and clock time as the pooled build, which leaves the
      // pool as the only difference between the two.
      const auto alone = build(use_presence, hints);
      // Two empty lists would agree without proving anything.
      EXPECT_FALSE(alone.empty()) << policy << use_presence;
      EXPECT_EQ(
          texts(build_peer_dial_candidates(state_, dir_, target_, mas(hints), use_presence, &pool)),
          alone)
          << policy << " presence=" << use_presence;
      // One idle connection after every round shows that the connection was returned, and that
      // later rounds did not leave a second one beside it.
      EXPECT_EQ(pool.idle_count(), 1U);
    }
    const auto contact = mas({"/ip4/192.168.1.9/tcp/1"});
    EXPECT_EQ(texts(build_presence_probe_candidates(state_, dir_, target_, contact, &pool)),
              texts(build_presence_probe_candidates(state_, dir_, target_, contact)))
        << policy;
    EXPECT_EQ(pool.idle_count(), 1U);
  }
}

TEST_F(DialCandidatesTest, CachedPresenceAndMailboxEndpoints) {
  presence({circuit("/ip4/203.0.113.5/tcp/1", test_peer(5))}, 10s);
  EXPECT_EQ(cached_presence_circuit_routes(state_, target_).size(), 1U);
  // Advances by exactly the lifetime: an entry is already expired at the instant of its expiry.
  // The lookup also erases it, so reading the cache can change the state.
  clock_.advance(10s);
  EXPECT_TRUE(cached_presence_circuit_routes(state_, target_).empty());
  EXPECT_FALSE(state_.presence.signed_cache.contains(target_));

  const auto helper = test_peer(7);
  auto& learned = state_.peer_dial_addrs.get_or_insert(
      helper, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  learned.insert(ma("/dns4/h.example/tcp/443/wss"));
  learned.insert(ma("/ip4/203.0.113.5/tcp/1"));
  add_bootstrap("h", helper,
                {"/dns4/h.example/tcp/443/wss", "/dns4/h2.example/tcp/443/tls/ws",
                 "/ip4/127.0.0.1/tcp/443/wss"});
  // Learned addresses come before stored ones, and the endpoint known from both appears once.
  // Plain TCP and loopback are left out, `/wss` and `/tls/ws` both qualify in their own spelling,
  // and no peer suffix is added.
  EXPECT_EQ(
      texts(collect_https_mailbox_endpoints(state_, dir_, helper)),
      (std::vector<std::string>{"/dns4/h.example/tcp/443/wss", "/dns4/h2.example/tcp/443/tls/ws"}));
}

TEST_F(DialCandidatesTest, DialingAddrsAreBounded) {
  // One peer more than the map may hold. The size must stay at the bound; which peer gives way is
  // not checked.
  for (int i = 0; i < static_cast<int>(kMaxPeers) + 1; ++i) {
    record_dialing_addrs(state_, test_peer(2000 + i), {ma("/ip4/203.0.113.1/tcp/1")});
  }
  EXPECT_EQ(state_.dialing_addrs.size(), kMaxPeers);
  std::vector<Multiaddr> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(ma("/ip4/203.0.113.1/tcp/" + std::to_string(i + 1)));
  }
  // The map is full at this point and `target_` still gets an entry. Its 40 distinct ports are cut
  // down to the bound per peer.
  record_dialing_addrs(state_, target_, many);
  EXPECT_EQ(state_.dialing_addrs.find(target_)->size(), kMaxAddrsPerPeer);
  // An empty list must not create an entry, which would use up one of the bounded places.
  record_dialing_addrs(state_, test_peer(3), {});
  EXPECT_FALSE(state_.dialing_addrs.contains(test_peer(3)));
}

TEST_F(DialCandidatesTest, PersistLearnedRoutes) {
  // Saved without the peer suffix; the build below returns the route with it.
  persist_learned_routes(dir_, target_, mas({"/ip4/203.0.113.3/tcp/4001"}), "identify", clock_);
  EXPECT_EQ(build(false, {}).size(), 0U);  // no uplink: degraded, the public route is filtered
  state_.helpers.set_uplink(true);
  EXPECT_EQ(build(false, {}), (std::vector<std::string>{at("/ip4/203.0.113.3/tcp/4001")}));

  const auto absent = dir_ / "never-created";
  persist_learned_routes(absent, target_, {}, "identify", clock_);
  EXPECT_FALSE(std::filesystem::exists(absent));  // an empty list opens no database
}

TEST(DescribeDialAddr, KindBarAndTextWithoutTheFinalPeer) {
  const auto p = test_peer(1).to_string();
  const auto r = test_peer(2).to_string();
  struct Case {
    std::string addr, described;
  };
  // Only a peer id at the very end is cut. In the circuit row the relay's id stands before
  // `/p2p-circuit` and stays, and the kind is that of the relay's base, here TCP. UDP without QUIC
  // is "other", while `/tls/ws` is reported as "wss" with its text unchanged.
  const Case cases[] = {
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + p, "tcp|/ip4/203.0.113.5/tcp/4001"},
      {"/ip4/203.0.113.5/udp/443/quic-v1/p2p/" + p, "quic|/ip4/203.0.113.5/udp/443/quic-v1"},
      {"/dns4/h.example/tcp/443/tls/ws", "wss|/dns4/h.example/tcp/443/tls/ws"},
      {"/ip4/203.0.113.5/udp/9", "other|/ip4/203.0.113.5/udp/9"},
      {"/ip4/203.0.113.5/tcp/1/p2p/" + r + "/p2p-circuit",
       "tcp|/ip4/203.0.113.5/tcp/1/p2p/" + r + "/p2p-circuit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_dial_addr(ma(c.addr)), c.described);
  }
}

}  // namespace
}  // namespace halvo::p2p
