// Route writers: canonical route texts, LAN endpoints, the contact tie, upsert by source, LAN
// pruning, signed-presence and invite writers, and the purge of undialable rows.
#include "storage/contact_routes.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using testing::test_time;
using testing::test_time_text;

// The fixture's contact is registered under P. Q and R reach that contact through device rows in
// the tie test, or stand for a foreign peer inside an address.
const std::string P = test_peer_id(1);
const std::string Q = test_peer_id(2);
const std::string R = test_peer_id(3);

// A stored route names the peer it leads to in its last /p2p/ part. An address already ending in P
// stays as it is, and a relay circuit gets P after /p2p-circuit as the target behind the relay R.
// An address ending in another peer Q is not rewritten: P is appended after it. IPv6 text is
// compressed, so two spellings of one address end up as one row. Loopback, unspecified and
// link-local hosts yield nullopt.
TEST(NormalizeRouteMultiaddr, BindsToThePeerAndRefusesUndialableAddresses) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", "/ip4/192.168.1.5/tcp/4001/p2p/" + P},
      {"/ip4/192.168.1.5/tcp/4001/p2p/" + P, "/ip4/192.168.1.5/tcp/4001/p2p/" + P},
      {"/ip4/203.0.113.7/tcp/4001/p2p/" + R + "/p2p-circuit",
       "/ip4/203.0.113.7/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + P},
      {"/ip4/203.0.113.7/tcp/1/p2p/" + Q, "/ip4/203.0.113.7/tcp/1/p2p/" + Q + "/p2p/" + P},
      {"/ip6/2001:0db8:0:0:0:0:0:1/udp/9/quic-v1", "/ip6/2001:db8::1/udp/9/quic-v1/p2p/" + P},
      {"/ip4/203.0.113.7/udp/4001", "/ip4/203.0.113.7/udp/4001/p2p/" + P},
      {"/dns4/example.org/tcp/443/wss", "/dns4/example.org/tcp/443/wss/p2p/" + P},
      {"/ip4/127.0.0.1/tcp/1", std::nullopt},
      {"/ip4/0.0.0.0/tcp/1", std::nullopt},
      {"/ip4/169.254.1.1/tcp/1", std::nullopt},
      {"/ip6/::1/tcp/1", std::nullopt},
      {"/ip6/::/tcp/1", std::nullopt},
      {"/ip6/fe80::1/tcp/1", std::nullopt},
      {"/ip4/203.0.113.7/p2p/" + P, std::nullopt},  // no transport
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_route_multiaddr(c.input, P), c.expected) << c.input;
  }
  // The peer id has to parse as well as the address. The purge test relies on the same rule for
  // its row with 'bad-peer'.
  EXPECT_EQ(normalize_route_multiaddr("/ip4/192.168.1.5/tcp/1", "garbage"), std::nullopt);
}

// The protocol is part of the endpoint: udp followed by quic-v1 gives "quic", plain udp gives
// "udp". Port 4001 over tcp and port 4001 over quic are therefore different endpoints of one host,
// which decides what an mDNS update may delete. Public hosts, circuits and addresses without a
// port give no endpoint.
TEST(LanEndpointOf, PrivateDirectAddressesOnly) {
  struct Case {
    const char* input;
    std::optional<LanEndpoint> expected;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.20/udp/4001/quic-v1", LanEndpoint{"192.168.1.20", "quic", 4001}},
      {"/ip4/192.168.1.20/tcp/4001", LanEndpoint{"192.168.1.20", "tcp", 4001}},
      {"/ip4/10.0.0.2/udp/53", LanEndpoint{"10.0.0.2", "udp", 53}},
      {"/ip6/fd00::1/tcp/7", LanEndpoint{"fd00::1", "tcp", 7}},
      {"/ip4/203.0.113.7/tcp/4001", std::nullopt},
      {"/ip4/192.168.1.20/tcp/1/p2p-circuit", std::nullopt},
      {"/ip4/192.168.1.20", std::nullopt},
      {"junk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_endpoint_of(c.input), c.expected) << c.input;
  }
  EXPECT_TRUE(multiaddr_is_private_lan("/ip4/172.31.0.1/tcp/1/p2p-circuit"));
  EXPECT_FALSE(multiaddr_is_private_lan("/ip4/172.32.0.1/tcp/1"));
  EXPECT_FALSE(multiaddr_is_private_lan("/ip6/fe00::1/tcp/1"));
}

class ContactRoutesTest : public testing::DeliveryDb {
 protected:
  ContactRoutesTest() { add_contact("c1", P, "pk-a"); }
  std::string route(const std::string& addr) { return addr + "/p2p/" + P; }
  std::string col(const std::string& column, const std::string& addr) {
    return scalar("SELECT " + column + " FROM contact_peer_routes WHERE multiaddr = '" +
                  route(addr) + "'");
  }
  // ASSERT_TRUE leaves this helper but not the calling test, so after a failure here the test goes
  // on and its later checks may fail too.
  void upsert(const std::vector<std::string>& addrs, std::string_view source,
              const std::string& peer = P) {
    auto result = upsert_contact_route(storage_, peer, addrs, source, clock_);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
  }
};

// P matches the contact's own peer id. Q matches through an active device under the same public
// key pk-a, while R's device is disabled_local and so gives no tie.
TEST_F(ContactRoutesTest, ContactTieThroughPeerOrActiveDevice) {
  add_device("pk-a", "dev-1", Q, "active");
  add_device("pk-a", "dev-2", R, "disabled_local");
  EXPECT_EQ(*contact_id_for_peer(storage_, P), "c1");
  EXPECT_EQ(*contact_id_for_peer(storage_, Q), "c1");
  EXPECT_EQ(*contact_id_for_peer(storage_, R), std::nullopt);
  upsert({"/ip4/203.0.113.1/tcp/1"}, "kad", R);  // no contact: nothing stored, no error
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_peer_routes"), "0");
}

// Two decisions are checked apart: whether the incoming source replaces the stored one, and
// whether the cool-down is lifted. For example kad <- identify keeps "kad" but clears the block,
// whereas invite <- kad changes the source and leaves the block. In this table a kad sighting is
// the one that does not lift it.
TEST_F(ContactRoutesTest, SourceReplacementAndCoolDownLift) {
  const std::string a = "/ip4/203.0.113.1/tcp/1";
  struct Case {
    const char* stored;
    const char* incoming;
    const char* source_after;
    bool cool_down_kept;
  };
  const Case cases[] = {
      {"invite", "kad", "kad", true},
      {"kad", "identify", "kad", false},
      {"kad", "kad", "kad", true},
      {"dial_success", "mdns", "dial_success", false},
      {"dial_failure", "relay_circuit", "relay_circuit", false},
      {"signed_presence", "sender_hint", "signed_presence", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.incoming);
    // Without this the first upsert of a case would meet the previous case's row, and the stored
    // source could differ from c.stored.
    exec("DELETE FROM contact_peer_routes");
    upsert({a}, c.stored);
    // Seeded after the first upsert so that the second one finds a blocked row. The count of 4
    // shows that the row is updated in place rather than deleted and inserted anew.
    exec(
        "UPDATE contact_peer_routes SET blocked_until = '2030-01-01T00:00:00+00:00', "
        "last_error = 'boom', success_count = 4");
    // Moves the clock so that updated_at can match the current time only if the second upsert
    // wrote it, even where the source stays.
    clock_.advance(std::chrono::seconds(5));
    upsert({a}, c.incoming);
    EXPECT_EQ(col("source", a), c.source_after);
    EXPECT_EQ(col("blocked_until", a) != "<null>", c.cool_down_kept);
    EXPECT_EQ(col("last_error", a) != "<null>", c.cool_down_kept);
    EXPECT_EQ(col("success_count", a), "4");
    EXPECT_EQ(col("updated_at", a), core::format_rfc3339(clock_.wall_now()));
  }
}

// An mDNS sighting replaces the stored port for the same host and protocol. tcp/4001 goes because
// tcp/4002 was announced, and the quic route on port 4001 stays.
TEST_F(ContactRoutesTest, MdnsPortChangeDeletesTheOldLanRoute) {
  upsert({"/ip4/192.168.1.20/tcp/4001", "/ip4/192.168.1.20/udp/4001/quic-v1"}, "identify");
  upsert({"/ip4/192.168.1.20/tcp/4002"}, "mdns");
  EXPECT_EQ(col("id", "/ip4/192.168.1.20/tcp/4001"), "<none>");
  EXPECT_NE(col("id", "/ip4/192.168.1.20/udp/4001/quic-v1"), "<none>");
  EXPECT_NE(col("id", "/ip4/192.168.1.20/tcp/4002"), "<none>");
}

TEST_F(ContactRoutesTest, LanCandidatesAreCappedAtEightRecentSuccessesFirst) {
  for (int i = 0; i < 10; ++i) {
    upsert({"/ip4/192.168.1." + std::to_string(i + 1) + "/tcp/4001"}, "kad");
    exec("UPDATE contact_peer_routes SET updated_at = '" + test_time_text(i) +
         "' WHERE multiaddr LIKE '/ip4/192.168.1." + std::to_string(i + 1) + "/%'");
  }
  upsert({"/ip4/203.0.113.9/tcp/1"}, "invite");  // invite rows are never pruned
  // The two oldest-updated get a recent success, so they survive ahead of newer ones.
  exec("UPDATE contact_peer_routes SET last_success_at = '" + test_time_text(-60) +
       "' WHERE multiaddr LIKE '/ip4/192.168.1.1/%' OR multiaddr LIKE '/ip4/192.168.1.2/%'");
  // The loopback address stores nothing, yet the mdns source still runs the pruning.
  upsert({"/ip4/127.0.0.1/tcp/1"}, "mdns");  // nothing usable: no current endpoint
  // Ranking by hand: .1 and .2 come first through their success, then .10, .9, .8, .7, .6 and .5
  // by update time. That makes eight, so .3 and .4 are deleted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_peer_routes WHERE source = 'kad'"), "8");
  EXPECT_NE(col("id", "/ip4/192.168.1.1/tcp/4001"), "<none>");
  EXPECT_NE(col("id", "/ip4/192.168.1.2/tcp/4001"), "<none>");
  EXPECT_EQ(col("id", "/ip4/192.168.1.3/tcp/4001"), "<none>");
  EXPECT_EQ(col("id", "/ip4/192.168.1.4/tcp/4001"), "<none>");
  EXPECT_NE(col("id", "/ip4/203.0.113.9/tcp/1"), "<none>");
  // Nothing canonical: nothing read, nothing deleted.
  const std::vector<std::string> junk = {"/ip4/127.0.0.1/tcp/1"};
  EXPECT_EQ(*prune_stale_lan_routes_for(storage_, P, junk, clock_), 0);
}

// Unlike an ordinary upsert, this writer takes over the source even from dial_success but leaves
// the block and the success count alone. The loopback entry is dropped without failing the call.
TEST_F(ContactRoutesTest, SignedPresenceTakesOverAndKeepsHistory) {
  const std::string a = "/ip4/203.0.113.1/udp/1/quic-v1";
  upsert({a}, "dial_success");
  exec("UPDATE contact_peer_routes SET success_count = 3, blocked_until = 'x'");
  const std::vector<std::string> addrs = {a, "/ip4/127.0.0.1/tcp/1"};
  ASSERT_TRUE(store_signed_presence_routes(storage_, P, addrs, "s-at", "e-at", clock_).has_value());
  EXPECT_EQ(col("source", a), "signed_presence");
  EXPECT_EQ(col("success_count", a), "3");
  EXPECT_EQ(col("blocked_until", a), "x");
  EXPECT_EQ(col("signed_at", a) + "," + col("expires_at", a), "s-at,e-at");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_peer_routes"), "1");
}

// The new list replaces the invite rows: drop is missing from it and is deleted. A route learned
// through kad keeps its source when the invite also names it, but its cool-down is lifted.
TEST_F(ContactRoutesTest, ReplaceInviteRoutes) {
  const std::string keep = "/ip4/203.0.113.1/tcp/1";
  const std::string drop = "/ip4/203.0.113.2/tcp/1";
  const std::string learned = "/ip4/203.0.113.3/tcp/1";
  upsert({keep, drop}, "invite");
  upsert({learned}, "kad");
  exec("UPDATE contact_peer_routes SET blocked_until = 'x', last_error = 'e'");
  const std::vector<std::string> invite = {learned, keep};
  ASSERT_TRUE(replace_invite_routes(storage_, P, invite, clock_).has_value());
  EXPECT_EQ(col("id", drop), "<none>");
  EXPECT_EQ(col("source", learned), "kad");
  EXPECT_EQ(col("blocked_until", learned) + col("last_error", keep), "<null><null>");
  const std::vector<std::string> none;
  ASSERT_TRUE(replace_invite_routes(storage_, P, none, clock_).has_value());
  // An empty list clears the remaining invite row, while the kad row survives because its source
  // was never changed to invite.
  EXPECT_EQ(scalar("SELECT group_concat(source) FROM contact_peer_routes"), "kad");
}

// The rows go in by plain SQL because the upsert would not store them in this form. Row 2 lacks
// the /p2p/ suffix and still stays: what counts is that a canonical form can be made, not that the
// stored text already is one.
TEST_F(ContactRoutesTest, PurgeRemovesOnlyRowsWithoutCanonicalForm) {
  exec(
      "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, created_at, "
      "updated_at) VALUES ('1', 'c1', '" +
      P +
      "', '/ip4/127.0.0.1/tcp/1', 'invite', 't', 't'), "
      "('2', 'c1', '" +
      P +
      "', '/ip4/203.0.113.1/tcp/1', 'invite', 't', 't'), "
      "('3', 'c1', 'bad-peer', '/ip4/203.0.113.1/tcp/1', 'invite', 't', 't')");
  EXPECT_EQ(*purge_unusable_contact_routes(storage_), 2);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM contact_peer_routes"), "2");
}

}  // namespace
}  // namespace halvo::storage
