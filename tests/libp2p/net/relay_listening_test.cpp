// The swarm's circuit relay client against a small relay server on loopback: listening through
// a relay, renewal and keep-alive, dialling through it, refusals, and the relay going away.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/net/relay_server_fixture.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::cbor_item_of_size;
using test::RelayServer;
using test::RelayServerOptions;
using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;
using Accepted = RelayClientEvent::ReservationAccepted;
using Outbound = RelayClientEvent::OutboundCircuitEstablished;
using Inbound = RelayClientEvent::InboundCircuitEstablished;

// The text must parse, since the result is unwrapped unchecked. In the refusals test this means a
// rejection comes from listen_on and not from the parser.
Multiaddr addr(std::string_view text) {
  return Multiaddr::parse(text).value();
}

// Picks out the events whose variant holds K, in the order the node recorded them, so index 0 is
// the earliest. The copies stay valid while the swarm runs on.
template <class K>
std::vector<K> relay_events(const SwarmNode& node) {
  std::vector<K> out;
  for (const auto& e : node.all<RelayClientEvent>()) {
    if (const auto* k = std::get_if<K>(&e.kind))
      out.push_back(*k);
  }
  return out;
}

// Compares the whole address against past announcements, not the current listen set, so a later
// expiry does not turn the answer back to false.
bool has_listen_addr(const SwarmNode& node, const Multiaddr& address) {
  for (const auto& e : node.all<NewListenAddr>()) {
    if (e.address == address)
      return true;
  }
  return false;
}

// A relay, a node B that listens only through it, and a dialler A with no listener.
struct Circuit {
  // Only B takes the caller's configuration; the relay is shaped by relay_options and A runs on
  // the defaults.
  explicit Circuit(SwarmConfig b_config = test_config(), RelayServerOptions relay_options = {})
      : relay(h, std::move(relay_options)),
        a(h.add(test_config(), false)),
        b(h.add(b_config, false)) {}

  // B reserves and reports its circuit address.
  ListenerId listen() {
    // A returned id means only that the address was accepted; the reservation is made while the
    // harness runs, hence the wait for the announcement. EXPECT is used because ASSERT returns
    // void and cannot appear in a function with a result; on failure the id falls back to 0.
    auto id = b.swarm->listen_on(relay.circuit_listen_address());
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(h.run_until([&] { return has_listen_addr(b, relay.circuit_listen_address()); }));
    return id.value_or(0);
  }

  // Must stay the first member: relay, a and b are all built from it, and reverse destruction then
  // ends the relay before the harness whose node it refers to.
  SwarmHarness h;
  RelayServer relay;
  SwarmNode& a;
  SwarmNode& b;
};

TEST(SwarmRelayListener, ReservesRenewsAndKeepsTheRelayConnectionOpen) {
  SwarmConfig config = test_config();
  // A short renewal delay brings the renewals within the test's run, although the fixture grants
  // 3600 s by default.
  config.relay.renew_after = std::chrono::milliseconds(150);
  config.relay.min_renew_delay = std::chrono::milliseconds(10);
  config.idle_connection_timeout = std::chrono::milliseconds(200);
  Circuit c(config);
  const ListenerId id = c.listen();
  // Three acceptances are the first grant plus two renewals, enough to show that a renewal
  // schedules the next one.
  ASSERT_TRUE(c.h.run_until([&] { return relay_events<Accepted>(c.b).size() >= 3; }));
  const auto accepted = relay_events<Accepted>(c.b);
  EXPECT_EQ(accepted[0].relay, c.relay.id());
  EXPECT_FALSE(accepted[0].renewed);
  EXPECT_TRUE(accepted[1].renewed);
  EXPECT_TRUE(accepted[2].renewed);
  // Each renewal reports no address twice.
  std::size_t reported = 0;
  // The bool adds 1 for an event with both this listener and this address, so three acceptances
  // must still sum to 1.
  for (const auto& e : c.b.all<NewListenAddr>())
    reported += e.listener == id && e.address == c.relay.circuit_listen_address();
  EXPECT_EQ(reported, 1u);
  EXPECT_EQ(c.b.swarm->listen_addresses(),
            std::vector<Multiaddr>{c.relay.circuit_listen_address()});

  // Held past several idle time-outs by the reservation...
  c.h.run_for(std::chrono::milliseconds(600));
  // The 600 ms run is three times the 200 ms idle time-out, and nothing else is using the
  // connection.
  EXPECT_TRUE(c.b.swarm->is_connected(c.relay.id()));

  // ...and released with the listener: the addresses expire, the close is clean, and the idle
  // relay connection then goes.
  ASSERT_TRUE(c.b.swarm->remove_listener(id));
  c.h.drain();
  const auto closed = c.b.all<ListenerClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].listener, id);
  // No reason marks a close that was asked for; losing the relay or failing to reach it sets one,
  // as the later tests check.
  EXPECT_FALSE(closed[0].reason.has_value());
  EXPECT_EQ(closed[0].addresses, std::vector<Multiaddr>{c.relay.circuit_listen_address()});
  EXPECT_EQ(c.b.count<ExpiredListenAddr>(), 1u);
  EXPECT_TRUE(c.b.swarm->listen_addresses().empty());
  // Polled and not checked at once, because the connection lingers until its idle time-out has
  // passed.
  EXPECT_TRUE(c.h.run_until([&] { return !c.b.swarm->is_connected(c.relay.id()); }));
}

TEST(SwarmRelayDial, CircuitCarriesRequestsAndNamesBothEnds) {
  Circuit c;
  c.listen();
  RequestResponseConfig echo;
  echo.member = "echo";
  echo.protocols = {"/halvo-test/echo/1"};
  // Each swarm hands out its own protocol handle, so the two are kept apart and each is used only
  // with the node that returned it.
  const std::size_t a_proto = c.a.swarm->request_response().add(echo);
  const std::size_t b_proto = c.b.swarm->request_response().add(echo);

  const Multiaddr circuit = c.relay.circuit_to(c.b.id());
  // A has no connection yet. The circuit address given with the request makes the swarm dial the
  // relay, then B through it, before the 3000-byte item can travel.
  const OutboundRequestId sent = c.a.swarm->request_response().send_request(
      a_proto, c.b.id(), cbor_item_of_size(3000), {circuit});
  ASSERT_TRUE(c.h.run_until(
      [&] { return !c.b.request_events<RequestResponseEvent::Request>(b_proto).empty(); }));
  const auto request = c.b.request_events<RequestResponseEvent::Request>(b_proto).at(0);
  EXPECT_EQ(request.request, cbor_item_of_size(3000));
  // The channel from the request event ties the answer to that exchange, so A's response can be
  // matched to the id in sent.
  ASSERT_TRUE(c.b.swarm->request_response().send_response(request.channel, cbor_item_of_size(40)));
  ASSERT_TRUE(c.h.run_until(
      [&] { return !c.a.request_events<RequestResponseEvent::Response>(a_proto).empty(); }));
  EXPECT_EQ(c.a.request_events<RequestResponseEvent::Response>(a_proto).at(0).request_id, sent);

  // A's connections: first the relay, then B through it, at the circuit address.
  const auto a_up = c.a.all<ConnectionEstablished>();
  // Exactly two connections also shows that A did not reach B by a second, direct route.
  ASSERT_EQ(a_up.size(), 2u);
  EXPECT_EQ(a_up[0].peer, c.relay.id());
  EXPECT_EQ(a_up[1].peer, c.b.id());
  EXPECT_TRUE(a_up[1].endpoint.is_dialer());
  EXPECT_EQ(a_up[1].endpoint.address, circuit);
  // B saw A come in through the relay, with the relay's transport address kept.
  std::optional<ConnectionEstablished> b_from_a;
  // B is connected to the relay as well, so A's connection is found by peer and not by position.
  for (const auto& e : c.b.all<ConnectionEstablished>()) {
    if (e.peer == c.a.id())
      b_from_a = e;
  }
  ASSERT_TRUE(b_from_a.has_value());
  EXPECT_FALSE(b_from_a->endpoint.is_dialer());
  // The local side is the address B listens on, while the send-back address adds A's id after it:
  // <relay>/p2p/R/p2p-circuit/p2p/A.
  EXPECT_EQ(b_from_a->endpoint.address, c.relay.circuit_listen_address());
  EXPECT_EQ(b_from_a->endpoint.send_back_address, c.relay.circuit_to(c.a.id()));
  ASSERT_EQ(relay_events<Outbound>(c.a).size(), 1u);
  EXPECT_EQ(relay_events<Outbound>(c.a)[0].destination, c.b.id());
  ASSERT_EQ(relay_events<Inbound>(c.b).size(), 1u);
  EXPECT_EQ(relay_events<Inbound>(c.b)[0].source, c.a.id());
  EXPECT_EQ(relay_events<Inbound>(c.b)[0].relay, c.relay.id());
}

TEST(SwarmRelayDial, RefusalsCarryTheirNames) {
  Circuit c;
  SwarmNode& unreserved = c.h.add(test_config(), false);  // holds no slot at the relay
  // The dial itself is accepted; the refusal arrives later as an event, after the relay has looked
  // for the destination among its reservations and found none.
  auto dialled =
      c.a.swarm->dial(DialOpts::to_peer(unreserved.id(), {c.relay.circuit_to(unreserved.id())}));
  ASSERT_TRUE(dialled.has_value());
  ASSERT_TRUE(c.h.run_until([&] { return c.a.count<OutgoingConnectionError>() == 1; }));
  const auto error = c.a.all<OutgoingConnectionError>()[0].error;
  ASSERT_EQ(error.kind, DialErrorKind::Transport);
  // One address was dialled, so there is one entry, pairing the address with its error. The
  // relay's status name must survive into that error's text.
  ASSERT_EQ(error.transport_errors.size(), 1u);
  EXPECT_NE(error.transport_errors[0].second.message().find("NoReservation"), std::string::npos)
      << error.transport_errors[0].second.message();
  EXPECT_TRUE(relay_events<Outbound>(c.a).empty());
}

TEST(SwarmRelayListener, RefusesAddressesThatNameNoUsableRelay) {
  SwarmHarness h;
  SwarmNode& node = h.add(test_config(), false);
  const std::string self = node.id().to_string();
  // A fresh identity that no node runs, so the addresses name a valid peer that is neither this
  // node nor reachable.
  const std::string other = Keypair::generate().peer_id().to_string();
  const std::vector<std::string> refused{
      "/ip4/127.0.0.1/tcp/1/p2p-circuit",                                 // no relay id
      "/ip4/127.0.0.1/tcp/1/p2p/" + other + "/p2p-circuit/p2p/" + other,  // a destination
      "/ip4/127.0.0.1/tcp/1/p2p/" + self + "/p2p-circuit",                // this node
      "/ip4/127.0.0.1/tcp/1/p2p/" + other + "/p2p-circuit/p2p/" + other + "/p2p-circuit",
  };
  // These fail in the call itself, with no listener id and no network traffic needed. The last
  // entry chains two circuits, which is refused too.
  for (const auto& text : refused) {
    auto listened = node.swarm->listen_on(addr(text));
    ASSERT_FALSE(listened.has_value()) << text;
    EXPECT_EQ(listened.error().kind(), ErrorKind::InvalidInput) << text;
  }

  // A relay that cannot be reached closes the listener with the dial's error.
  asio::ip::tcp::acceptor closed_port(h.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose a free port. It must be read before the close, after which the
  // acceptor has no endpoint, and closing leaves nobody listening there.
  const auto port = closed_port.local_endpoint().port();
  closed_port.close();
  auto id = node.swarm->listen_on(
      addr("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + other + "/p2p-circuit"));
  // This address is well formed, so listen_on succeeds and the failure comes later through
  // ListenerClosed, unlike the four refusals above.
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(h.run_until([&] { return node.count<ListenerClosed>() == 1; }));
  const auto closed = node.all<ListenerClosed>()[0];
  EXPECT_EQ(closed.listener, *id);
  ASSERT_TRUE(closed.reason.has_value());
  EXPECT_NE(closed.reason->message().find("relay connection"), std::string::npos)
      << closed.reason->message();
  // The address is announced only after a reservation, which was never reached here.
  EXPECT_EQ(node.count<NewListenAddr>(), 0u);
}

TEST(SwarmRelayListener, RelayGoingAwayClosesTheListenerAndItsCircuits) {
  Circuit c;
  const ListenerId id = c.listen();
  // The listen form of the address (no /p2p/B at the end) reaches B when B is the peer dialled.
  ASSERT_TRUE(c.a.swarm->dial(DialOpts::to_peer(c.b.id(), {c.relay.circuit_listen_address()})));
  // The circuit has to be up before the relay closes, or the final check would pass without a
  // circuit having been lost.
  ASSERT_TRUE(c.h.run_until([&] { return c.a.swarm->is_connected(c.b.id()); }));

  c.relay.node().swarm->close();
  ASSERT_TRUE(c.h.run_until([&] { return c.b.count<ListenerClosed>() == 1; }));
  const auto closed = c.b.all<ListenerClosed>()[0];
  EXPECT_EQ(closed.listener, id);
  // A reason is present because B did not ask for this close, in contrast to remove_listener.
  EXPECT_TRUE(closed.reason.has_value());
  EXPECT_EQ(closed.addresses, std::vector<Multiaddr>{c.relay.circuit_listen_address()});
  ASSERT_EQ(c.b.count<ExpiredListenAddr>(), 1u);
  EXPECT_EQ(c.b.all<ExpiredListenAddr>()[0].address, c.relay.circuit_listen_address());
  // The relayed connection went with the relay.
  EXPECT_TRUE(c.h.run_until([&] { return !c.a.swarm->is_connected(c.b.id()); }));
}

TEST(SwarmRelayListener, TakesRelayedConnectionsOnlyFromRelaysItListensOn) {
  SwarmHarness h;
  // With connect_unreserved set, the relay skips its own reservation check and asks B anyway, so
  // the refusal under test has to come from B.
  RelayServer rogue(h, RelayServerOptions{.limit = std::nullopt, .connect_unreserved = true});
  SwarmNode& a = h.add(test_config(), false);
  SwarmNode& b = h.add(test_config(), false);
  // B is connected to the relay but has asked it for nothing.
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(rogue.id(), {rogue.address()})));
  // B must be connected first so that the relay has a peer to ask; otherwise A's dial could fail
  // without B deciding anything.
  ASSERT_TRUE(h.run_until([&] { return b.swarm->is_connected(rogue.id()); }));
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(b.id(), {rogue.circuit_to(b.id())})));
  ASSERT_TRUE(h.run_until([&] { return a.count<OutgoingConnectionError>() == 1; }));
  EXPECT_FALSE(a.swarm->is_connected(b.id()));
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
  // The relay counts a circuit only after B has answered Ok, so zero shows that none was joined.
  EXPECT_EQ(rogue.circuits_opened(), 0u);
  EXPECT_TRUE(relay_events<Inbound>(b).empty());
}

}  // namespace
}  // namespace halvo::libp2p
