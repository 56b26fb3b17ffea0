// Hole punching over a relayed connection on loopback: a relay server, a node B reached through
// it and a node A that dialled B through it. Both listen on TCP as well, so the upgrade has
// somewhere to land; B's own punch dials are replaced by a dialer that fails at once, as a SYN
// that the far NAT drops does, so that A's dial (from its listen port) is the one that connects.
// The QUIC case listens on QUIC only and uses the real dials and datagrams of both sides.
#include <gtest/gtest.h>

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <map>

#include "libp2p/dcutr.h"
#include "libp2p/net/relay_server_fixture.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {
namespace {

using test::RelayServer;
using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

bool has_listen_addr(const SwarmNode& node, const Multiaddr& address) {
  for (const auto& e : node.all<NewListenAddr>()) {
    if (e.address == address)
      return true;
  }
  return false;
}

// Records each punch dial and fails it.
struct DroppedDials {
  std::map<Multiaddr, std::size_t> calls;
  std::size_t as_listener = 0;
  std::function<void()> on_dial;

  HolePunchDialer dialer() {
    return [this](const Multiaddr& address, const PeerId&,
                  bool listener) -> Task<Expected<std::shared_ptr<Connection>>> {
      ++calls[address];
      as_listener += listener ? 1 : 0;
      if (on_dial)
        on_dial();
      co_return fail(ErrorKind::Io, "punch dropped on the way");
    };
  }
};

// The node's real TCP punch dial (from its listen port), started only once the peer has begun
// its own punch dial. The listening end dials half a round trip after its sync, and the dialling
// end's connection, started on that sync, can reach it first on a busy machine; its punch then
// ends on that connection without dialling at all, which is right, but leaves nothing to check
// of its own dials.
struct DialsAfterThePeers {
  SwarmNode* node = nullptr;
  std::optional<detail::Signal> peer_dialled;  // on the harness's io_context (start())
  bool released = false;

  void start(asio::io_context& io, SwarmNode& dialling) {
    node = &dialling;
    peer_dialled.emplace(io.get_executor());
  }
  void release() {
    released = true;
    peer_dialled->notify();
  }
  HolePunchDialer dialer() {
    return [this](const Multiaddr& address, const PeerId& peer,
                  bool as_listener) -> Task<Expected<std::shared_ptr<Connection>>> {
      while (!released)
        (void)co_await peer_dialled->wait();
      const Multiaddr target = address.without_trailing_peer_id();
      auto own = tcp_endpoint_of(node->swarm->bound_listen_addresses().at(0));
      if (!own)
        co_return std::unexpected(own.error());
      co_return co_await dial_tcp_from_listen_port(node->swarm->executor(), target, own->endpoint,
                                                   as_listener, node->swarm->identity(), peer,
                                                   node->swarm->config().upgrade);
    };
  }
};

// Holds each punch dial open until released, as a SYN that the far NAT drops leaves the
// connect waiting for its time-out.
struct HeldDials {
  std::optional<detail::Signal> release;  // on the harness's io_context (start())
  bool released = false;
  std::size_t running = 0;

  void start(asio::io_context& io) { release.emplace(io.get_executor()); }
  void release_all() {
    released = true;
    release->notify();
  }
  HolePunchDialer dialer() {
    return [this](const Multiaddr&, const PeerId&,
                  bool) -> Task<Expected<std::shared_ptr<Connection>>> {
      ++running;
      while (!released)
        (void)co_await release->wait();
      --running;
      co_return fail(ErrorKind::Timeout, "punch dial held until released");
    };
  }
};

struct Punch {
  Punch(SwarmConfig a_config, SwarmConfig b_config)
      : relay(h), a(h.add(std::move(a_config))), b(h.add(std::move(b_config))) {}

  // B listens through the relay; A dials B over the circuit.
  void connect_over_relay() {
    ASSERT_TRUE(b.swarm->listen_on(relay.circuit_listen_address()).has_value());
    ASSERT_TRUE(h.run_until([&] { return has_listen_addr(b, relay.circuit_listen_address()); }));
    ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(b.id(), {relay.circuit_to(b.id())})).has_value());
  }

  bool both_reported() {
    return h.run_until([&] { return a.count<DcutrEvent>() > 0 && b.count<DcutrEvent>() > 0; });
  }

  SwarmHarness h;
  RelayServer relay;
  SwarmNode& a;
  SwarmNode& b;
};

SwarmConfig with_dialer(HolePunchDialer dialer) {
  SwarmConfig c = test_config();
  c.dcutr.dialer = std::move(dialer);
  return c;
}

std::optional<ConnectionEstablished> established(const SwarmNode& node, ConnectionId id) {
  for (const auto& e : node.all<ConnectionEstablished>()) {
    if (e.connection == id)
      return e;
  }
  return std::nullopt;
}

// The node's first upgrade report names a direct connection that the peer's dial made (this
// node is its listening end).
void expect_upgraded_by_peer_dial(const SwarmNode& node, const PeerId& peer) {
  const auto event = node.all<DcutrEvent>().at(0);
  EXPECT_EQ(event.remote_peer, peer);
  ASSERT_TRUE(std::holds_alternative<ConnectionId>(event.result))
      << std::get<Error>(event.result).message();
  const auto direct = established(node, std::get<ConnectionId>(event.result));
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(direct->endpoint.is_dialer());
  EXPECT_FALSE(is_relayed(direct->endpoint));
}

TEST(Dcutr, RelayedConnectionUpgradesToADirectOneOnBothSides) {
  DialsAfterThePeers a_dials;
  DroppedDials b_dials;
  b_dials.on_dial = [&] { a_dials.release(); };
  Punch p(with_dialer(a_dials.dialer()), with_dialer(b_dials.dialer()));
  a_dials.start(p.h.io(), p.a);
  // The signal's timer lives on the harness's io_context, so it must go before the harness.
  struct SignalFirst {
    DialsAfterThePeers& dials;
    ~SignalFirst() { dials.peer_dialled.reset(); }
  } signal_first{a_dials};
  p.connect_over_relay();
  ASSERT_TRUE(p.both_reported());

  // A answered B's upgrade and dialled B's listener as the dialling end.
  const auto a_event = p.a.all<DcutrEvent>().at(0);
  EXPECT_EQ(a_event.remote_peer, p.b.id());
  ASSERT_TRUE(std::holds_alternative<ConnectionId>(a_event.result))
      << std::get<Error>(a_event.result).message();
  const auto a_direct = established(p.a, std::get<ConnectionId>(a_event.result));
  ASSERT_TRUE(a_direct.has_value());
  EXPECT_EQ(a_direct->peer, p.b.id());
  EXPECT_TRUE(a_direct->endpoint.is_dialer());
  EXPECT_FALSE(is_relayed(a_direct->endpoint));
  EXPECT_EQ(a_direct->endpoint.address, p.b.swarm->listen_addresses().at(0));

  // B, reached through the relay, started the upgrade, dialled A's direct addresses as the
  // listening end (and lost them), and counts A's dial reaching its listener as the upgrade.
  expect_upgraded_by_peer_dial(p.b, p.a.id());
  EXPECT_GE(b_dials.as_listener, 1u);
  EXPECT_TRUE(b_dials.calls.contains(p.a.swarm->listen_addresses().at(0)));
  for (const auto& [address, n] : b_dials.calls)
    EXPECT_FALSE(address.contains(Protocol::P2pCircuit)) << address.to_string();

  // The relayed connection is still there beside the direct one.
  EXPECT_EQ(p.a.swarm->connections_to(p.b.id()).size(), 2u);
}

TEST(Dcutr, APeerDialReachingTheListenerIsReportedWithoutWaitingForOwnDials) {
  HeldDials b_dials;
  Punch p(test_config(), with_dialer(b_dials.dialer()));
  b_dials.start(p.h.io());
  // The release signal's timer lives on the harness's io_context, so it must go before the
  // harness does, however the test ends.
  struct ReleaseFirst {
    HeldDials& dials;
    ~ReleaseFirst() { dials.release.reset(); }
  } release_first{b_dials};
  p.connect_over_relay();
  ASSERT_TRUE(p.h.run_until([&] { return p.b.count<DcutrEvent>() > 0; }));
  // B reported A's dial as the upgrade while its own dial still hung.
  EXPECT_EQ(b_dials.running, 1u);
  expect_upgraded_by_peer_dial(p.b, p.a.id());

  // The held dial ends later and leaves nothing behind: one relayed and one direct connection.
  b_dials.release_all();
  ASSERT_TRUE(p.h.run_until([&] { return b_dials.running == 0 && p.a.count<DcutrEvent>() > 0; }));
  p.h.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.b.count<DcutrEvent>(), 1u);
  EXPECT_EQ(p.b.swarm->connections_to(p.a.id()).size(), 2u);
}

TEST(Dcutr, FailedDialsAreRetriedThreeTimesThenReportedOnBothSides) {
  DroppedDials a_dials;
  DroppedDials b_dials;
  Punch p(with_dialer(a_dials.dialer()), with_dialer(b_dials.dialer()));
  p.connect_over_relay();
  ASSERT_TRUE(p.both_reported());
  for (const auto* node : {&p.a, &p.b}) {
    const auto event = node->all<DcutrEvent>().at(0);
    ASSERT_TRUE(std::holds_alternative<Error>(event.result));
    EXPECT_EQ(std::get<Error>(event.result).kind(), ErrorKind::Io);
  }
  EXPECT_NE(std::get<Error>(p.b.all<DcutrEvent>()[0].result).message().find("after 3 attempts"),
            std::string::npos);
  // Each offered address was tried once per attempt on each side, and no more.
  ASSERT_FALSE(a_dials.calls.empty());
  ASSERT_FALSE(b_dials.calls.empty());
  for (const auto* dials : {&a_dials, &b_dials}) {
    for (const auto& [address, n] : dials->calls)
      EXPECT_EQ(n, kMaxHolePunchAttempts) << address.to_string();
  }
  // A dials as the dialling end, B (reached through the relay) as the listening end.
  EXPECT_EQ(a_dials.as_listener, 0u);
  std::size_t b_calls = 0;
  for (const auto& [address, n] : b_dials.calls)
    b_calls += n;
  EXPECT_EQ(b_dials.as_listener, b_calls);
  // Only the relayed connection remains, still usable.
  EXPECT_EQ(p.a.swarm->connections_to(p.b.id()).size(), 1u);
  EXPECT_TRUE(p.a.swarm->is_connected(p.b.id()));
}

TEST(Dcutr, PeerWithoutHolePunchingKeepsTheRelayedConnection) {
  SwarmConfig no_dcutr = test_config();
  no_dcutr.dcutr.enabled = false;
  Punch p(no_dcutr, test_config());
  p.connect_over_relay();
  ASSERT_TRUE(p.h.run_until([&] { return p.b.count<DcutrEvent>() > 0; }));
  const auto event = p.b.all<DcutrEvent>().at(0);
  ASSERT_TRUE(std::holds_alternative<Error>(event.result));
  EXPECT_EQ(std::get<Error>(event.result).kind(), ErrorKind::NotAvailable);
  EXPECT_EQ(p.a.count<DcutrEvent>(), 0u);
  EXPECT_EQ(p.b.swarm->connections_to(p.a.id()).size(), 1u);
}

// `config` with two loopback addresses behind its 0.0.0.0 listeners.
SwarmConfig with_two_interfaces(SwarmConfig config) {
  config.interface_addresses = test::ipv4_interfaces({"127.0.0.1", "127.0.0.2"});
  return config;
}

bool contains(const std::vector<Multiaddr>& addresses, const Multiaddr& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Two nodes that listen on QUIC only, on 0.0.0.0 with two interface addresses each, so that
// each offers two addresses and A's two dials both connect. A, which answers the punch, dials
// B's QUIC addresses as the client from its listener's socket; B sends its random datagrams and
// takes A's connection on its listener. Both report the upgrade, B saw A come from A's listen
// port, and the dial the upgrade does not use is closed.
TEST(Dcutr, QuicPunchDialsFromTheListenerSocket) {
  SwarmHarness h;
  RelayServer relay(h);
  const SwarmConfig two_interfaces = with_two_interfaces(test_config());
  SwarmNode& a = h.add(two_interfaces, /*listen=*/false);
  SwarmNode& b = h.add(two_interfaces, /*listen=*/false);
  const auto quic_any = Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1").value();
  for (auto* node : {&a, &b})
    ASSERT_TRUE(node->swarm->listen_on(quic_any).has_value());
  const std::vector<Multiaddr> a_quic = a.swarm->listen_addresses();
  const std::vector<Multiaddr> b_quic = b.swarm->listen_addresses();
  ASSERT_EQ(a_quic.size(), 2u);
  ASSERT_TRUE(a_quic[0].contains(Protocol::QuicV1));

  ASSERT_TRUE(b.swarm->listen_on(relay.circuit_listen_address()).has_value());
  ASSERT_TRUE(h.run_until([&] { return has_listen_addr(b, relay.circuit_listen_address()); }));
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(b.id(), {relay.circuit_to(b.id())})).has_value());
  ASSERT_TRUE(h.run_until([&] { return a.count<DcutrEvent>() > 0 && b.count<DcutrEvent>() > 0; }));

  const auto a_event = a.all<DcutrEvent>().at(0);
  ASSERT_TRUE(std::holds_alternative<ConnectionId>(a_event.result))
      << std::get<Error>(a_event.result).message();
  const auto a_direct = established(a, std::get<ConnectionId>(a_event.result));
  ASSERT_TRUE(a_direct.has_value());
  EXPECT_TRUE(a_direct->endpoint.is_dialer());
  EXPECT_TRUE(contains(b_quic, a_direct->endpoint.address))
      << a_direct->endpoint.address.to_string();

  expect_upgraded_by_peer_dial(b, a.id());
  const auto b_direct = established(b, std::get<ConnectionId>(b.all<DcutrEvent>()[0].result));
  ASSERT_TRUE(b_direct.has_value());
  EXPECT_TRUE(contains(a_quic, b_direct->endpoint.send_back_address))
      << b_direct->endpoint.send_back_address.to_string();

  // One relayed and one direct connection on each side, and nothing more comes.
  h.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.count<DcutrEvent>(), 1u);
  EXPECT_EQ(b.count<DcutrEvent>(), 1u);
  EXPECT_EQ(a.swarm->connections_to(b.id()).size(), 2u);
  EXPECT_EQ(b.swarm->connections_to(a.id()).size(), 2u);
}

// A dials B's two TCP addresses for real, and both dials end in the same turn, so the punch
// takes one while the other has already connected: that one is closed, and each side keeps one
// relayed and one direct connection.
TEST(Dcutr, ADialThatConnectsBesideTheUsedOneIsClosed) {
  SwarmHarness h;
  RelayServer relay(h);
  std::optional<detail::Signal> both;  // on the harness's io_context
  both.emplace(h.io().get_executor());
  struct DropFirst {
    std::optional<detail::Signal>& signal;
    ~DropFirst() { signal.reset(); }
  } drop_first{both};
  std::size_t connected = 0;
  std::size_t started = 0;
  SwarmNode* a = nullptr;
  SwarmConfig a_config = test_config();
  a_config.dcutr.dialer = [&](const Multiaddr& address, const PeerId& peer,
                              bool as_listener) -> Task<Expected<std::shared_ptr<Connection>>> {
    ++started;
    const auto own = tcp_endpoint_of(a->swarm->bound_listen_addresses().at(0)).value().endpoint;
    auto dialled = co_await dial_tcp_from_listen_port(
        a->swarm->executor(), address.without_trailing_peer_id(), own, as_listener,
        a->swarm->identity(), peer, a->swarm->config().upgrade);
    ++connected;
    both->notify();
    while (connected < 2)
      (void)co_await both->wait();
    co_return dialled;
  };
  DroppedDials b_dials;
  SwarmConfig b_config = with_two_interfaces(with_dialer(b_dials.dialer()));
  a = &h.add(std::move(a_config));
  SwarmNode& b = h.add(std::move(b_config), /*listen=*/false);
  ASSERT_TRUE(b.swarm->listen_on(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()).has_value());
  ASSERT_EQ(b.swarm->listen_addresses().size(), 2u);

  ASSERT_TRUE(b.swarm->listen_on(relay.circuit_listen_address()).has_value());
  ASSERT_TRUE(h.run_until([&] { return has_listen_addr(b, relay.circuit_listen_address()); }));
  ASSERT_TRUE(a->swarm->dial(DialOpts::to_peer(b.id(), {relay.circuit_to(b.id())})).has_value());
  ASSERT_TRUE(h.run_until([&] { return a->count<DcutrEvent>() > 0 && b.count<DcutrEvent>() > 0; }));
  EXPECT_GE(started, 2u);
  EXPECT_EQ(connected, started);
  ASSERT_TRUE(std::holds_alternative<ConnectionId>(a->all<DcutrEvent>().at(0).result));
  ASSERT_TRUE(h.run_until([&] { return b.swarm->connections_to(a->id()).size() == 2u; },
                          std::chrono::seconds(5)));
  h.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a->swarm->connections_to(b.id()).size(), 2u);
  EXPECT_EQ(b.swarm->connections_to(a->id()).size(), 2u);
}

}  // namespace
}  // namespace halvo::libp2p
