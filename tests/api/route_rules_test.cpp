// The pure rules behind the invite and network commands: the two address classes, the routes an
// invite carries, the recipient address filter, the shareable bootstrap records, the presence
// texts, the routes status flags and the one shape of the "inbox-changed" payload.
#include <gtest/gtest.h>

#include "address/peer_id.h"
#include "api/commands/invites.h"
#include "api/commands/network.h"
#include "api/main_road_fixture.h"
#include "api/route_filters.h"
#include "api/views/chat_transport_views.h"
#include "api/views/contact_views.h"
#include "api/views/event_payloads.h"
#include "api/views/message_views.h"
#include "core/time.h"
#include "p2p/delivery/dial_target.h"

namespace halvo::api {
namespace {

TEST(RouteRulesTest, RouteAndReachClasses) {
  const std::string relay = test::test_peer_id(40);
  const std::vector<std::pair<std::string, int>> route = {
      {"/ip4/192.168.1.5/tcp/4001", 0},
      {"/ip4/10.1.2.3/tcp/4001", 0},
      {"/ip4/172.16.0.1/tcp/1", 0},
      {"/ip4/172.32.0.1/tcp/1", 1},
      {"/ip6/fd00::1/tcp/4001", 0},
      {"/ip4/198.51.100.7/tcp/4001", 1},
      {"/dns4/example.org/tcp/443", 1},
      {"/ip4/198.51.100.7/udp/4001/quic-v1", 2},
      {"nonsense", 3},
      {"/ip4/192.168.1.5/tcp/4001/p2p/" + relay + "/p2p-circuit", 4},
  };
  for (const auto& [text, expected] : route) {
    EXPECT_EQ(multiaddr_route_class(text), expected) << text;
  }
  const std::vector<std::pair<std::string, int>> reach = {
      {"/dns4/relay.example.org/tcp/443", 0},
      {"/dns4/relay.example.org/tcp/443/wss", 1},
      {"/dns4/relay.example.org/tcp/4001", 2},
      {"/ip4/198.51.100.7/udp/4001/quic-v1", 3},
      {"/ip4/192.168.1.5/tcp/443", 4},
      {"/ip4/192.168.1.5/tcp/443/tls/ws", 5},
      {"/ip4/192.168.1.5/tcp/4001", 6},
      {"/ip4/169.254.1.1/udp/1/quic-v1", 7},
      {"/ip4/127.0.0.1/tcp/4001", 2},  // loopback counts as public here
      {"not an address", 8},
  };
  for (const auto& [text, expected] : reach) {
    // The second part of the result is the input text unchanged, also for text that is no address.
    auto [cls, copy] = multiaddr_reach_class(text);
    EXPECT_EQ(cls, expected) << text;
    EXPECT_EQ(copy, text);
  }
}

TEST(RouteRulesTest, LocalListenAddresses) {
  struct Case {
    std::string text;
    bool local;
  };
  // The link-local rows show that the test is narrower than the fe80::/10 block: fe80::1 is local,
  // fe81::1 is not, though both lie in that block. A LAN address is not local in this sense, which
  // is what lets it go into an invite.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", true},
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/::/tcp/4001", true},
      {"/ip6/::1/tcp/4001", true},
      {"/ip6/::1", false},  // the slash after the host is part of the test
      {"/ip6/fe80::1/tcp/4001", true},
      {"/ip6/fe81::1/tcp/4001", false},
      {"/ip4/192.168.1.5/tcp/4001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_listen_address(c.text), c.local) << c.text;
  }
}

TEST(RouteRulesTest, InviteClassesAndTheDirectRoute) {
  const std::string r = test::test_peer_id(44);
  struct Case {
    std::string text;
    int cls;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", 0},
      {"/ip6/fd00::5/tcp/4001", 0},
      {"/ip4/169.254.1.1/tcp/4001", 1},
      {"/dns4/x.example/tcp/443/wss", 1},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", 2},
      {"junk", 3},
      {"/ip4/192.168.1.5/tcp/1/p2p/" + r + "/p2p-circuit", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiaddr_route_class(c.text), c.cls) << c.text;
  }
  // Wildcard and loopback addresses mean nothing to another machine, so a node that listens on no
  // others gives an empty list and not an unusable route.
  const std::vector<std::string> local = {"/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_TRUE(choose_invite_routes(local, {}, {}).empty());
  // The classes in list order are 2 for QUIC, 1 for public TCP and 0 for the LAN; the loopback
  // address is left out. The LAN address wins although it comes third, and once it is gone TCP
  // wins over the QUIC address listed before it. Position in the list therefore does not decide.
  const std::vector<std::string> mixed = {"/ip4/203.0.113.7/udp/4001/quic-v1",
                                          "/ip4/203.0.113.7/tcp/4001", "/ip4/192.168.1.5/tcp/4001",
                                          "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_EQ(choose_invite_routes(mixed, {}, {}),
            (std::vector<std::string>{"/ip4/192.168.1.5/tcp/4001"}));
  EXPECT_EQ(choose_invite_routes({mixed[0], mixed[1]}, {}, {}),
            (std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"}));
}

// The relayed route of an invite: the reservation decides first, then the relay's stored record
// (its trust, then the most recent sighting); a blocked record counts as unknown; a QUIC circuit
// or an address without a relay is never offered as the relayed route.
TEST(RouteRulesTest, InviteRelayedRoute) {
  const std::string me = test::test_peer_id(45);
  const std::string a = test::test_peer_id(46);
  const std::string b = test::test_peer_id(47);
  // Builds a full circuit address: the relay's own address, the relay's peer id, the circuit
  // marker, and last the inviting peer that is reached through it.
  auto via = [&](const std::string& relay, const std::string& base) {
    return base + "/p2p/" + relay + "/p2p-circuit/p2p/" + me;
  };
  auto node = [](const std::string& peer, const std::string& trust,
                 std::optional<std::string> last_seen = std::nullopt) {
    storage::BootstrapNodeView view;
    view.peer_id = peer;
    view.trust_level = trust;
    view.last_seen_at = std::move(last_seen);
    return view;
  };
  // Goes through reservation_rank_table instead of writing ranks by hand, so the cases below also
  // depend on how the state texts are turned into ranks.
  auto reservations = [](std::vector<std::pair<std::string, std::string>> states) {
    std::vector<NodeRelayReservation> list;
    for (auto& [peer, state] : states) {
      list.push_back({peer, state, {}, {}, {}});
    }
    return reservation_rank_table(list);
  };
  // The relayed route is the second one, after the direct route.
  auto relayed = [](const std::vector<std::string>& routes) {
    // An empty result means that the choice did not return exactly two routes. It does not mean
    // that there was no route at all, since a lone direct route gives the same result.
    return routes.size() == 2 ? std::vector<std::string>{routes[1]} : std::vector<std::string>{};
  };
  const std::vector<std::string> candidates = {via(a, "/ip4/203.0.113.1/tcp/4001"),
                                               via(b, "/ip4/203.0.113.2/tcp/4001")};
  // The trust levels are set against the first case: the relay with the active reservation has the
  // lower-ranked trust, so trust alone would pick the other one.
  std::vector<storage::BootstrapNodeView> nodes = {node(a, "official"), node(b, "user_added")};

  // Reservation rank decides first, whatever the records say.
  EXPECT_EQ(relayed(choose_invite_routes(candidates, bootstrap_rank_table(nodes),
                                         reservations({{a, "active"}, {b, "pending"}}))),
            (std::vector<std::string>{candidates[0]}));
  // With equal reservation ranks a user-added relay beats an official one.
  EXPECT_EQ(relayed(choose_invite_routes(candidates, bootstrap_rank_table(nodes),
                                         reservations({{a, "pending"}, {b, "pending"}}))),
            (std::vector<std::string>{candidates[1]}));
  // A blocked record counts as unknown.
  nodes[1].blocked_at = "2026-01-01T00:00:00+00:00";
  // With no reservations passed in, the records decide. Relay b would win as user-added, as in the
  // case before, but its block removes that advantage and the official relay a comes out ahead.
  EXPECT_EQ(relayed(choose_invite_routes(candidates, bootstrap_rank_table(nodes), {})),
            (std::vector<std::string>{candidates[0]}));
  // The most recently seen relay comes first among equal trust.
  nodes = {node(a, "official", "2026-01-01T00:00:00+00:00"),
           node(b, "official", "2026-02-01T00:00:00+00:00")};
  // Relay b was seen a month after a, and it wins although a comes first both in the candidates
  // and in the records.
  EXPECT_EQ(relayed(choose_invite_routes(candidates, bootstrap_rank_table(nodes), {})),
            (std::vector<std::string>{candidates[1]}));

  // Without "/tcp/" (a QUIC relay) or without a relay, nothing relayed is offered.
  const std::vector<std::string> unusable = {via(a, "/ip4/203.0.113.1/udp/1/quic-v1"),
                                             "/ip4/203.0.113.1/tcp/1/p2p/" + me};
  // Both relays still have unblocked official records here, so the form of the addresses is what
  // rules them out.
  EXPECT_TRUE(relayed(choose_invite_routes(unusable, bootstrap_rank_table(nodes), {})).empty());
}

TEST(RouteRulesTest, InviteRouteChoice) {
  const std::string r1 = test::test_peer_id(41);
  const std::string r2 = test::test_peer_id(42);
  const std::string self = test::test_peer_id(43);
  auto circuit = [&](const std::string& base, const std::string& relay) {
    return base + "/p2p/" + relay + "/p2p-circuit/p2p/" + self;
  };
  const std::string via_r1 = circuit("/ip4/198.51.100.1/tcp/4001", r1);
  const std::string via_r2 = circuit("/ip4/198.51.100.2/tcp/4001", r2);
  // Runs through r2, whose reservation is active below, so the row that uses it shows a refusal
  // because of QUIC and not because of a poor rank.
  const std::string via_quic = circuit("/ip4/198.51.100.3/udp/4001/quic-v1", r2);
  struct Row {
    std::string name;
    std::vector<std::string> listen;
    std::vector<std::string> routes;
  };
  // In the reservation row both listen addresses are circuits, and the answer still has two
  // entries: via_r1 stands in the direct place and via_r2 in the relayed place. The second entry
  // is the one that shows the active reservation winning. The last row keeps its LAN address
  // alone, because its only circuit is QUIC.
  const std::vector<Row> rows = {
      {"only local", {"/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/1"}, {}},
      {"LAN TCP wins",
       {"/ip4/198.51.100.9/udp/4001/quic-v1", "/ip4/198.51.100.9/tcp/4001",
        "/ip4/192.168.1.5/tcp/4001"},
       {"/ip4/192.168.1.5/tcp/4001"}},
      {"active reservation wins", {via_r1, via_r2}, {via_r1, via_r2}},
      {"QUIC circuit is no relayed route",
       {"/ip4/192.168.1.5/tcp/4001", via_quic},
       {"/ip4/192.168.1.5/tcp/4001"}},
  };
  BootstrapRankTable bootstrap;
  bootstrap[r1] = BootstrapRouteRank{0, false, -100, 0};  // a better trust group does not help
  // The relay with a bootstrap record has the weaker reservation, and r2 has no record at all, so
  // the two tables point to different relays.
  ReservationRankTable reservations =
      reservation_rank_table({NodeRelayReservation{r1, "pending", {}, {}, {}},
                              NodeRelayReservation{r2, "active", {}, {}, {}}});
  for (const auto& row : rows) {
    EXPECT_EQ(choose_invite_routes(row.listen, bootstrap, reservations), row.routes) << row.name;
  }
  // A circuit address that names no relay has no peer to look up in either table, so it gets no
  // key.
  EXPECT_FALSE(relay_route_key("/ip4/198.51.100.1/tcp/4001/p2p-circuit", bootstrap, reservations));
  auto key = relay_route_key(via_r1, bootstrap, reservations);
  // An assertion and not an expectation, because the key is dereferenced on the next lines.
  ASSERT_TRUE(key);
  // The pending state of r1 gives 1. Tuples compare from index 0, so the reservation rank sits
  // there to outweigh the trust and the other parts that follow; the relay's peer id is carried at
  // index 5.
  EXPECT_EQ(std::get<0>(*key), 1);
  EXPECT_EQ(std::get<5>(*key), r1);
}

// Of several rows for one relay peer, the most recently updated one ranks it, in whichever
// order the store lists them; a blocked row is passed over.
TEST(RouteRulesTest, InviteRankOfAPeerWithSeveralRowsIsItsNewestRow) {
  // The peer id is fixed, so the rows made here compete for one entry of the table. A blocked row
  // takes its update time as its block time.
  auto row = [](std::string trust, std::string updated_at, bool blocked) {
    storage::BootstrapNodeView view;
    view.peer_id = "relay";
    view.trust_level = std::move(trust);
    view.updated_at = std::move(updated_at);
    if (blocked) {
      view.blocked_at = view.updated_at;
    }
    return view;
  };
  // The three rows are a month apart and are chosen so that wrong rules give another group.
  // Keeping the best trust would pick the older user-added row, and counting blocked rows would
  // pick the newest one. The official row in the middle is the right answer.
  const auto old_user = row("user_added", "2026-01-01T00:00:00+00:00", false);
  const auto new_official = row("official", "2026-02-01T00:00:00+00:00", false);
  const auto newest_blocked = row("private_bridge", "2026-03-01T00:00:00+00:00", true);
  const int official = 1;  // user-added nodes form group 0
  // The first two orders swap the two usable rows, so neither "first wins" nor "last wins" passes
  // both. The other two put the blocked row first and between them, where it must not displace or
  // shield its neighbours.
  const std::vector<std::vector<storage::BootstrapNodeView>> orders = {
      {old_user, new_official},
      {new_official, old_user},
      {newest_blocked, old_user, new_official},
      {old_user, newest_blocked, new_official},
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    const BootstrapRankTable table = bootstrap_rank_table(orders[i]);
    // Stops the test when the peer is missing, as at() on the next line would throw.
    ASSERT_EQ(table.count("relay"), 1u);
    EXPECT_EQ(table.at("relay").trust_group, official);
  }
}

TEST(RouteRulesTest, RecipientAddressFilter) {
  const std::string t = test::test_peer_id(50);
  const std::string x = test::test_peer_id(51);
  const std::string r = test::test_peer_id(52);
  auto target = *address::PeerId::parse(t);
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"/ip4/192.0.2.7/tcp/4001/p2p/" + t, "/ip4/192.0.2.7/tcp/4001/p2p/" + t},
      {"/ip4/192.0.2.7/tcp/4001", std::nullopt},
      {"/ip4/192.0.2.7/tcp/4001/p2p/" + x, std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + t, std::nullopt},
      {"/ip4/127.255.255.255/tcp/4001/p2p/" + t, std::nullopt},
      {"/ip4/0.0.0.0/tcp/4001/p2p/" + t, std::nullopt},
      {"/ip6/::1/tcp/4001/p2p/" + t, std::nullopt},
      {"/ip6/fe80::1/tcp/4001/p2p/" + t, std::nullopt},
      {"/ip6/fec0::1/tcp/4001/p2p/" + t, "/ip6/fec0::1/tcp/4001/p2p/" + t},
      {"/ip4/0.0.0.1/tcp/4001/p2p/" + t, "/ip4/0.0.0.1/tcp/4001/p2p/" + t},
      {"/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit",
       "/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t},
      {"/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t,
       "/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t},
      {"/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + x, std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    // The result is a parsed address, so it is turned back into text before comparing; this also
    // shows that an accepted address comes back in its original spelling.
    auto got = p2p::usable_target_route_address(target, text);
    std::optional<std::string> shown;
    if (got) {
      shown = got->to_string();
    }
    EXPECT_EQ(shown, expected) << text;
  }
  // This parser checks the form alone. The second address names no peer and is accepted, while the
  // filter above refuses an address without one.
  EXPECT_FALSE(parse_route_address("garbage"));
  EXPECT_TRUE(parse_route_address("/ip4/192.0.2.1/tcp/1"));
}

TEST(RouteRulesTest, ShareableBootstrapRecords) {
  // Four levels may be shared, and the match is exact: "Official" and "official " with a trailing
  // space are both refused. A level that is not one of the four is private by default, which keeps
  // bridges and nodes found on the local network out of the catalog. A block overrules even an
  // official level.
  const std::vector<std::tuple<std::string, bool, bool>> rows = {
      {"official", false, true},        {"user_added", false, true},
      {"official_seed", false, true},   {"learned_from_verified_contact", false, true},
      {"official", true, false},        {"Official", false, false},
      {"official ", false, false},      {"blocked", false, false},
      {"private_bridge", false, false}, {"local_mdns_learned", false, false},
  };
  for (const auto& [level, blocked, shareable] : rows) {
    storage::BootstrapNodeView node;
    node.trust_level = level;
    if (blocked) {
      node.blocked_at = "2026-01-01T00:00:00+00:00";
    }
    EXPECT_EQ(is_catalog_shareable_node(node), shareable) << level << blocked;
  }
}

TEST(RouteRulesTest, PresenceTexts) {
  auto contact = [](std::string peer, std::optional<std::string> seen) {
    storage::ContactView view;
    view.peer_id = std::move(peer);
    view.last_seen_at = std::move(seen);
    return view;
  };
  const std::string stored = "2026-02-01T10:00:00+00:00";
  const std::string fresh = "2026-02-02T10:00:00+00:00";
  // Contacts a and b get no entry in the table, so their text comes from the stored time alone.
  // The others pair a stored time, or none, with what the node reports.
  std::vector<storage::ContactView> list = {contact("a", std::nullopt), contact("b", stored),
                                            contact("c", stored),       contact("d", std::nullopt),
                                            contact("e", std::nullopt), contact("f", stored),
                                            contact("g", std::nullopt)};
  PresenceTable table;
  table["c"] = {PresenceKind::Offline, std::nullopt};
  table["d"] = {PresenceKind::RecentlyOnline, std::nullopt};
  table["e"] = {PresenceKind::OnlineP2p, fresh};
  table["f"] = {PresenceKind::LastSeen, fresh};
  table["g"] = {PresenceKind::OnlineLan, std::nullopt};
  // Almost a month after both times, so the ten-minute rule cannot turn a "Last seen" text into
  // "Recently online" here.
  const auto later = *core::parse_rfc3339("2026-03-01T00:00:00+00:00");
  // Fills in the contacts in place. The device map is empty, so each contact is judged by its own
  // peer id alone.
  presence_text(list, table, {}, later);
  // In list order, a to g. Contact c reads plain "Offline" yet keeps its stored time; for e and f
  // the time reported by the node is used, which replaces the stored one in f. "Recently online"
  // is a label only, as the status of d stays offline.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> expected = {
      {"offline", "Offline", std::nullopt},     {"offline", "Last seen " + stored, stored},
      {"offline", "Offline", stored},           {"offline", "Recently online", std::nullopt},
      {"online", "Online (P2P)", fresh},        {"offline", "Last seen " + fresh, fresh},
      {"online", "Online (LAN)", std::nullopt},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].presence_status, std::get<0>(expected[i])) << i;
    EXPECT_EQ(list[i].presence_label, std::get<1>(expected[i])) << i;
    EXPECT_EQ(list[i].last_seen_at, std::get<2>(expected[i])) << i;
  }
  // A last-seen state without a time has nothing to show, so it falls back to the plain text.
  EXPECT_EQ(describe_presence({PresenceKind::LastSeen, std::nullopt}), "Offline");
  EXPECT_EQ(describe_presence({PresenceKind::OnlineWeb, std::nullopt}), "Online (WEB)");
}

// A contact is as present as its best device, its own peer winning a tie; a last-seen time at
// most ten minutes old reads as recently online.
TEST(RouteRulesTest, PresenceMergesTheContactsDevicesAndReadsARecentLastSeen) {
  // The times below are measured from this fixed moment: 09:50 is exactly ten minutes old and
  // still recent, 09:49 is not. The time one minute ahead stands for a clock that runs fast, and
  // it counts as recent.
  const auto now = *core::parse_rfc3339("2026-02-02T10:00:00+00:00");
  const std::string five_minutes = "2026-02-02T09:55:00+00:00";
  const std::string ten_minutes = "2026-02-02T09:50:00+00:00";
  const std::string eleven_minutes = "2026-02-02T09:49:00+00:00";
  const std::string in_a_minute = "2026-02-02T10:01:00+00:00";
  auto contact = [](std::string peer, std::string key, std::optional<std::string> seen) {
    storage::ContactView view;
    view.peer_id = std::move(peer);
    view.public_key = std::move(key);
    view.last_seen_at = std::move(seen);
    return view;
  };
  PresenceTable table;
  table["laptop"] = {PresenceKind::OnlineP2p, std::nullopt};
  table["phone"] = {PresenceKind::OnlineWeb, std::nullopt};
  table["tablet"] = {PresenceKind::OnlineLan, std::nullopt};
  // A last-seen entry from the node is shown as it is. The "away" row reads "Last seen" with this
  // ten-minute time, while "quiet2", which has the same time stored in the contact and no entry
  // here, reads "Recently online".
  table["seen"] = {PresenceKind::LastSeen, ten_minutes};
  table["same"] = {PresenceKind::OnlineWeb, std::nullopt};
  table["twin"] = {PresenceKind::OnlineWeb, std::nullopt};
  // Keyed by the contact's public key, with the peer ids of its devices as the value. K0 is left
  // out on purpose, so contacts with that key are judged by their stored time.
  DevicePeers devices;
  devices["K1"] = {"desk", "phone", "laptop", "tablet"};  // tablet would win, but is later
  devices["K2"] = {"k2-peer", "laptop"};                  // its own peer id is skipped
  devices["K3"] = {"seen"};
  devices["K4"] = {"twin"};
  struct Row {
    storage::ContactView contact;
    std::string status;
    std::string label;
  };
  // The first contact has no entry of its own and takes its state from its devices, where the LAN
  // one beats web and P2P although it is listed last. A stored time that cannot be parsed is
  // printed as it stands, as "yesterday" shows, and is not treated as recent.
  std::vector<Row> rows = {
      {contact("desk", "K1", std::nullopt), "online", "Online (LAN)"},
      {contact("k2-peer", "K2", five_minutes), "online", "Online (P2P)"},
      {contact("quiet", "K0", five_minutes), "offline", "Recently online"},
      {contact("quiet2", "K0", ten_minutes), "offline", "Recently online"},
      {contact("quiet3", "K0", eleven_minutes), "offline", "Last seen " + eleven_minutes},
      {contact("ahead", "K0", in_a_minute), "offline", "Recently online"},
      {contact("garbled", "K0", std::string("yesterday")), "offline", "Last seen yesterday"},
      // A device the node last saw lends its time to a contact with none of its own.
      {contact("away", "K3", std::nullopt), "offline", "Last seen " + ten_minutes},
      // Equal ranks: the contact's own peer wins.
      {contact("same", "K4", std::nullopt), "online", "Online (WEB)"},
  };
  // presence_text rewrites the views it is given, so it works on copies and the rows keep their
  // input.
  std::vector<storage::ContactView> list;
  for (const auto& row : rows) {
    list.push_back(row.contact);
  }
  presence_text(list, table, devices, now);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(rows[i].contact.peer_id);
    EXPECT_EQ(list[i].presence_status, rows[i].status);
    EXPECT_EQ(list[i].presence_label, rows[i].label);
  }
  // Index 7 is the "away" row; a row added before it moves this index.
  EXPECT_EQ(list[7].last_seen_at, ten_minutes);  // the device's time is shown
}

TEST(RouteRulesTest, NetworkRoutesStatusFlags) {
  NodeView node;
  node.connected_peer_ids = {"p1", "p2"};
  // A LAN route over QUIC sets "lan" but not "direct_quic", and the WebSocket relay sets
  // "relay_wss" but not "relay_other". Each kind of route is thus counted under its most specific
  // flag.
  node.routes = {{"p1", "direct_lan_quic", "internet"}, {"p2", "wss_relay", "unknown"}};
  std::string out;
  codec::JsonWriter writer(out);
  write_network_routes_status(writer, network_routes_status(node));
  // The whole text is compared, which also fixes the order of the keys and requires the false
  // flags to be written out.
  EXPECT_EQ(out,
            R"({"connected_peer_ids":["p1","p2"],"lan":true,"internet":true,"direct_tcp":false,)"
            R"("direct_quic":false,"direct_wss":false,"relay_quic":false,"relay_wss":true,)"
            R"("relay_other":false,"webrtc":false})");
}

TEST(RouteRulesTest, ChannelAndSummaryLabels) {
  auto member = [](bool connected, std::string kind) {
    return PeerStatusView{"p", "n", connected, std::move(kind), "unknown"};
  };
  // The separator of the summary: a middle dot in UTF-8 with a space on each side.
  const std::string dot = " \xC2\xB7 ";
  struct Row {
    std::string type;
    std::vector<PeerStatusView> members;
    std::string channel;
    std::string state;
    std::string summary;
  };
  // Members that are not connected add neither a label nor a count. In the group of four, three
  // are connected and two of them share "Direct TCP", so the count is 3 but the label appears
  // once. A group shortens the LAN kinds to "Direct LAN", where a direct chat names the transport.
  // With a relay and an unknown channel the two labels list the same parts in different orders.
  // The type is matched exactly, so "Direct" is handled as a group.
  const std::vector<Row> rows = {
      {"direct",
       {},
       "Channel status unavailable",
       "unavailable",
       "Offline" + dot + "Channel status unavailable"},
      {"direct",
       {member(true, "direct_lan_quic"), member(false, "relay")},
       "Direct LAN (QUIC)",
       "ready",
       "Online" + dot + "Direct LAN (QUIC)"},
      {"direct",
       {member(true, "none")},
       "No live channel",
       "none",
       "Online" + dot + "No live channel"},
      {"direct",
       {member(false, "direct_tcp")},
       "No live channel",
       "none",
       "Offline" + dot + "No live channel"},
      {"group",
       {member(true, "direct_tcp"), member(true, "quic_relay"), member(true, "direct_tcp"),
        member(false, "relay")},
       "Direct TCP, R-QUIC",
       "ready",
       "Group" + dot + "3 connected" + dot + "Direct TCP, R-QUIC"},
      {"group",
       {member(true, "unknown")},
       "Live channels unknown",
       "unknown",
       "Group" + dot + "1 connected" + dot + "Live channel unknown"},
      {"group",
       {member(true, "none"), member(true, "none")},
       "No live channels",
       "none",
       "Group" + dot + "2 connected" + dot + "No live channel"},
      {"group",
       {member(true, "direct_lan_tcp"), member(true, "direct_lan_quic")},
       "Direct LAN",
       "ready",
       "Group" + dot + "2 connected" + dot + "Direct LAN"},
      {"group",
       {member(true, "relay"), member(true, "unknown")},
       "Relay, Live channel unknown",
       "unknown",
       "Group" + dot + "2 connected" + dot + "Live channel unknown, Relay"},
      {"Direct", {}, "No live channels", "none", "Group" + dot + "No active connections"},
  };
  for (const auto& row : rows) {
    ChatSummaryView view = describe_chat_channels(row.type, row.members);
    EXPECT_EQ(view.channel_label, row.channel) << row.summary;
    EXPECT_EQ(view.channel_state, row.state) << row.summary;
    EXPECT_EQ(view.summary_label, row.summary);
    // The view keeps the disconnected members too, although they had no part in the labels.
    EXPECT_EQ(view.members.size(), row.members.size());
  }
}

TEST(RouteRulesTest, RestoreProgressAndBackupProgressPayloads) {
  // The extra object is merged over the base fields, so its "phase" replaces the "asking" passed
  // as an argument. Keys come out sorted, which is why "done" stands before "phase".
  codec::Value extra = *codec::parse_json_value(R"({"phase":"receiving","done":3})");
  EXPECT_EQ(chat_restore_progress_payload("c1", "asking", extra),
            R"({"chat_id":"c1","done":3,"phase":"receiving"})");
  // An extra value that is not an object has no fields to merge, so it is dropped and the
  // argument's phase stays.
  EXPECT_EQ(chat_restore_progress_payload("c1", "asking", codec::Value("ignored")),
            R"({"chat_id":"c1","phase":"asking"})");
  // Even "chat_id" can be replaced by the extra object. Sorting reaches into nested objects, where
  // "a" moves ahead of "z", but the elements of an array keep their order.
  codec::Value nested = *codec::parse_json_value(R"({"b":{"z":1,"a":[true,null]},"chat_id":"x"})");
  EXPECT_EQ(chat_restore_progress_payload("c1", "own_devices", nested),
            R"({"b":{"a":[true,null],"z":1},"chat_id":"x","phase":"own_devices"})");
  test::FakePort port(std::filesystem::temp_directory_path());
  emit_chat_restore_progress(port, "c2", "awaiting_consent", codec::Value());
  // Must stop the test when nothing was emitted, because the next lines index the first event.
  ASSERT_EQ(port.events().size(), 1u);
  EXPECT_EQ(port.events()[0].first, "chat-restore-progress");
  EXPECT_EQ(port.events()[0].second, R"({"chat_id":"c2","phase":"awaiting_consent"})");
  // The total is the largest 64-bit unsigned value, 2^64 - 1. Passing it through a double would
  // round it up to 18446744073709551616. The keys keep a fixed order here, stage first, and are
  // not sorted as in the restore payload.
  EXPECT_EQ(backup_export_progress_payload("writing", 5, 18446744073709551615ull),
            R"({"stage":"writing","done":5,"total":18446744073709551615})");
}

TEST(RouteRulesTest, InboxChangedPayloadHasOneShape) {
  // Both keys are present in each case, and a missing id becomes null, so a listener can read
  // either key without first checking that it exists.
  EXPECT_EQ(inbox_changed_payload("c1", "m1"), R"({"chatId":"c1","messageId":"m1"})");
  EXPECT_EQ(inbox_changed_payload("c1", std::nullopt), R"({"chatId":"c1","messageId":null})");
  EXPECT_EQ(inbox_changed_payload(std::nullopt, std::nullopt),
            R"({"chatId":null,"messageId":null})");
}

}  // namespace
}  // namespace halvo::api
