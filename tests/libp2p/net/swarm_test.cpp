#include "libp2p/swarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.h"
#include "libp2p/address_watch.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

// A loopback TCP address on which nothing listens (bound, then closed).
// A loopback address where a dial is refused. The port stays bound (never listening) until the
// test process ends: a port closed again could be taken by a listener of a test running beside
// this one, or be picked as the dialling socket's own source port, and Linux then connects the
// socket to itself.
Multiaddr dead_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
  }
  return Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", ntohs(address.sin_port))).value();
}

// A name is resolved on the swarm's name lookup pool: with every thread of the blocking pool held
// (as lookups that wait for a silent name server held them), a dial by name still connects.
TEST(SwarmNameLookups, ANameIsDialledWhileEveryBlockingThreadIsHeld) {
  asio::thread_pool blocking(1);
  asio::thread_pool lookups(1);
  std::promise<void> release;
  asio::post(blocking, [held = release.get_future().share()] { held.wait(); });
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release};

  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmConfig config = test_config();
  config.blocking_pool = &blocking;
  config.name_lookup_pool = &lookups;
  SwarmNode& b = h.add(config, false);
  const auto port = *a.listen_addr->components()[1].number();
  const auto by_name = Multiaddr::parse(fmt::format("/dns4/localhost/tcp/{}", port)).value();
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {by_name})).has_value());
  EXPECT_TRUE(
      h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }, std::chrono::seconds(10)));
}

TEST(SwarmConnections, DialListenCloseAndTheirEvents) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);

  // The listener reported its address once.
  ASSERT_EQ(a.count<NewListenAddr>(), 1u);
  EXPECT_EQ(a.all<NewListenAddr>()[0].address.with_peer_id(a.id()), *a.listen_addr);

  auto first =
      b.swarm->dial(DialOpts::to_peer(a.id(), {a.listen_addr->without_trailing_peer_id()}));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(h.run_until([&] {
    return a.count<ConnectionEstablished>() == 1 && b.count<ConnectionEstablished>() == 1;
  }));
  const auto b_side = b.all<ConnectionEstablished>()[0];
  EXPECT_EQ(b_side.connection, *first);
  EXPECT_EQ(b_side.peer, a.id());
  EXPECT_TRUE(b_side.endpoint.is_dialer());
  EXPECT_EQ(b_side.endpoint.address, *a.listen_addr);  // the dialled address, with /p2p
  EXPECT_EQ(b_side.num_established, 1u);
  const auto a_side = a.all<ConnectionEstablished>()[0];
  EXPECT_FALSE(a_side.endpoint.is_dialer());
  EXPECT_EQ(a_side.peer, b.id());
  EXPECT_FALSE(a_side.endpoint.send_back_address.last_peer_id().has_value());
  EXPECT_EQ(b.count<Dialing>(), 1u);
  EXPECT_EQ(a.count<IncomingConnection>(), 1u);
  EXPECT_EQ(b.swarm->connected_peers(), std::vector<PeerId>{a.id()});

  // Conditions: connected refuses by default, with the condition named; Always goes ahead.
  auto again = b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, DialErrorKind::DialPeerConditionFalse);
  EXPECT_EQ(again.error().display(),
            "Dial error: condition DisconnectedAndNotDialing for dialing peer was false.");
  auto second = b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr}, PeerCondition::Always));
  ASSERT_TRUE(second.has_value());
  // While that dial runs, "not dialling" refuses and "disconnected" refuses (connected).
  EXPECT_EQ(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr}, PeerCondition::NotDialing))
                .error()
                .kind,
            DialErrorKind::DialPeerConditionFalse);
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 2; }));
  EXPECT_EQ(b.all<ConnectionEstablished>()[1].num_established, 2u);
  EXPECT_EQ(b.swarm->connections_to(a.id()).size(), 2u);

  // Closing one connection leaves one; the closing side gives no cause, the other side does.
  EXPECT_TRUE(b.swarm->close_connection(*first));
  ASSERT_TRUE(h.run_until(
      [&] { return b.count<ConnectionClosed>() == 1 && a.count<ConnectionClosed>() == 1; }));
  const auto closed = b.all<ConnectionClosed>()[0];
  EXPECT_EQ(closed.connection, *first);
  EXPECT_EQ(closed.num_established, 1u);
  EXPECT_FALSE(closed.cause.has_value());
  EXPECT_TRUE(a.all<ConnectionClosed>()[0].cause.has_value());
  EXPECT_TRUE(b.swarm->is_connected(a.id()));
  EXPECT_FALSE(b.swarm->close_connection(*first));

  // Disconnecting the peer closes the rest.
  EXPECT_TRUE(b.swarm->disconnect_peer_id(a.id()));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionClosed>() == 2; }));
  EXPECT_EQ(b.all<ConnectionClosed>()[1].num_established, 0u);
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
  EXPECT_TRUE(b.swarm->connected_peers().empty());

  // Removing the listener expires its address and closes it cleanly.
  EXPECT_TRUE(a.swarm->remove_listener(a.all<NewListenAddr>()[0].listener));
  h.drain();
  EXPECT_EQ(a.count<ExpiredListenAddr>(), 1u);
  ASSERT_EQ(a.count<ListenerClosed>(), 1u);
  EXPECT_FALSE(a.all<ListenerClosed>()[0].reason.has_value());
}

TEST(SwarmDialErrors, EachKindNamesItsAddresses) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add();
  const PeerId stranger = Keypair::generate().peer_id();

  // Refused at once, without an event.
  auto none = b.swarm->dial(DialOpts::to_peer(stranger, {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, DialErrorKind::NoAddresses);
  EXPECT_EQ(none.error().display(), "Dial error: no addresses for peer.");
  EXPECT_TRUE(none.error().addresses().empty());

  // Asynchronous failures arrive as OutgoingConnectionError.
  const Multiaddr dead1 = dead_address();
  const Multiaddr dead2 = dead_address();
  struct Row {
    const char* name;
    DialOpts opts;
    DialErrorKind kind;
    std::vector<Multiaddr> addresses;
  };
  std::vector<Row> rows;
  rows.push_back({"every address fails",
                  DialOpts::to_peer(stranger, {dead1, dead2}),
                  DialErrorKind::Transport,
                  {dead1.with_peer_id(stranger), dead2.with_peer_id(stranger)}});
  rows.push_back({"another peer answers",
                  DialOpts::to_peer(stranger, {a.listen_addr->without_trailing_peer_id()}),
                  DialErrorKind::WrongPeerId,
                  {a.listen_addr->without_trailing_peer_id().with_peer_id(stranger)}});
  const Multiaddr own = b.swarm->listen_addresses().at(0);
  rows.push_back(
      {"the remote is this node", DialOpts::to_address(own), DialErrorKind::LocalPeerId, {own}});
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = b.count<OutgoingConnectionError>();
    auto id = b.swarm->dial(row.opts);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(h.run_until([&] { return b.count<OutgoingConnectionError>() > before; }));
    const auto error = b.all<OutgoingConnectionError>().back();
    EXPECT_EQ(error.connection, *id);
    EXPECT_EQ(error.peer, row.opts.peer);
    EXPECT_EQ(error.error.kind, row.kind) << error.error.debug();
    EXPECT_EQ(error.error.addresses(), row.addresses) << error.error.debug();
  }
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
  const auto transport = b.all<OutgoingConnectionError>()[0].error;
  EXPECT_TRUE(transport.debug().starts_with("Transport([")) << transport.debug();
  EXPECT_TRUE(transport.display().starts_with("Failed to negotiate transport protocol(s): "));
}

TEST(SwarmDialErrors, FirstWorkingAddressWinsOverMany) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);
  std::vector<Multiaddr> addresses;
  for (int i = 0; i < 11; ++i)
    addresses.push_back(dead_address());
  addresses.push_back(a.listen_addr->without_trailing_peer_id());
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), addresses)).has_value());
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));
  EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
  EXPECT_EQ(b.all<ConnectionEstablished>()[0].endpoint.address, *a.listen_addr);
  EXPECT_FALSE(b.swarm->is_dialing(a.id()));
}

TEST(SwarmLimits, PerPeerEstablishedAndPendingIncoming) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(test_config(), false);
  // Sixteen connections to one peer are allowed; the seventeenth is denied by the dialler.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr}, PeerCondition::Always)));
  }
  ASSERT_TRUE(h.run_until(
      [&] { return b.count<ConnectionEstablished>() + b.count<OutgoingConnectionError>() == 17; }));
  EXPECT_EQ(b.count<ConnectionEstablished>(), 16u);
  ASSERT_EQ(b.count<OutgoingConnectionError>(), 1u);
  const auto denied = b.all<OutgoingConnectionError>()[0].error;
  EXPECT_EQ(denied.kind, DialErrorKind::Denied);
  EXPECT_EQ(denied.cause->kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(b.swarm->connections_to(a.id()).size(), 16u);

  // The listener denies what passes its own limits: pending incoming (raw sockets that never
  // finish the upgrade) and established incoming.
  SwarmConfig tight = test_config();
  tight.limits.max_pending_incoming = 2;
  tight.limits.max_established_incoming = 1;
  SwarmNode& c = h.add(tight);
  const auto endpoint = tcp_endpoint_of(*c.listen_addr).value().endpoint;
  std::vector<asio::ip::tcp::socket> raw;
  for (int i = 0; i < 3; ++i) {
    raw.emplace_back(h.io());
    raw.back().connect(endpoint);
  }
  ASSERT_TRUE(h.run_until([&] { return c.count<IncomingConnectionError>() == 1; }));
  EXPECT_EQ(c.all<IncomingConnectionError>()[0].error.kind(), ErrorKind::LimitExceeded);
  raw.clear();  // the two pending ones fail their upgrade now
  ASSERT_TRUE(h.run_until([&] { return c.count<IncomingConnectionError>() == 3; }));

  SwarmNode& d = h.add(test_config(), false);
  SwarmNode& e = h.add(test_config(), false);
  ASSERT_TRUE(d.swarm->dial(DialOpts::to_peer(c.id(), {*c.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return c.count<ConnectionEstablished>() == 1; }));
  ASSERT_TRUE(e.swarm->dial(DialOpts::to_peer(c.id(), {*c.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return c.count<IncomingConnectionError>() == 4; }));
  EXPECT_EQ(c.all<IncomingConnectionError>()[3].error.kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(c.count<ConnectionEstablished>(), 1u);
}

// Silent sockets from one address (127.0.0.2, all of 127/8 is loopback on Linux) get only that
// address's share of the pending slots and lose them at the first-byte deadline, so they
// cannot keep a well-behaved dialler from another address (127.0.0.1) out. On virtual time.
// A dialler that sends its first byte and then nothing: the inbound upgrade time-out runs on
// the swarm's clock and ends the upgrade exactly when it is due on virtual time.
TEST(SwarmLimits, TheInboundUpgradeTimeOutRunsOnTheSwarmClock) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig listener = test_config();
  listener.clock = &clock;
  SwarmNode& a = h.add(listener);
  asio::ip::tcp::socket raw(h.io());
  raw.connect(tcp_endpoint_of(*a.listen_addr).value().endpoint);
  const std::uint8_t first = 0x13;  // the length of the multistream header, and no more
  asio::write(raw, asio::buffer(&first, 1));
  ASSERT_TRUE(h.run_until([&] { return a.count<IncomingConnection>() == 1; }));
  // The byte is there: the first-byte wait ends and the upgrade starts at virtual time zero.
  h.run_for(std::chrono::milliseconds(100));
  const auto limit = listener.upgrade.upgrade_timeout;
  clock.advance(limit - std::chrono::milliseconds(1));
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.count<IncomingConnectionError>(), 0u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.run_until([&] { return a.count<IncomingConnectionError>() == 1; }));
  const auto error = a.all<IncomingConnectionError>()[0].error;
  EXPECT_EQ(error.kind(), ErrorKind::Timeout);
  EXPECT_EQ(error.message(), "inbound connection upgrade timed out after 10000 ms");
}

TEST(SwarmLimits, SilentSocketsFromOneAddressCannotLockOthersOut) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig listener = test_config();
  listener.clock = &clock;
  SwarmNode& a = h.add(listener);
  SwarmNode& b = h.add(test_config(), false);
  const auto endpoint = tcp_endpoint_of(*a.listen_addr).value().endpoint;
  const auto attacker = asio::ip::make_address_v4("127.0.0.2");
  const std::size_t silent = 200;  // more than every pending slot (128)
  const std::size_t share = kMaxPendingIncomingPerIp;
  std::vector<asio::ip::tcp::socket> raw;
  for (std::size_t i = 0; i < silent; ++i) {
    raw.emplace_back(h.io());
    raw.back().open(asio::ip::tcp::v4());
    raw.back().bind(asio::ip::tcp::endpoint(attacker, 0));
    raw.back().connect(endpoint);
  }
  ASSERT_TRUE(h.run_until([&] {
    return a.count<IncomingConnection>() == silent &&
           a.count<IncomingConnectionError>() == silent - share;
  }));
  // Past its share each newcomer from the address takes the place of its oldest silent socket.
  for (const auto& refused : a.all<IncomingConnectionError>()) {
    EXPECT_EQ(refused.error.kind(), ErrorKind::LimitExceeded);
    EXPECT_EQ(refused.error.message(),
              fmt::format("evicted for a newer incoming connection: at most {} pending incoming "
                          "connections per remote address, and it had not sent a byte",
                          share));
    EXPECT_TRUE(refused.send_back_address.to_string().starts_with("/ip4/127.0.0.2/tcp/"));
  }

  // The share is held, yet a dialler from another address gets through at once.
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  ASSERT_TRUE(h.run_until([&] {
    return b.count<ConnectionEstablished>() == 1 && a.count<ConnectionEstablished>() == 1;
  }));
  EXPECT_EQ(a.count<IncomingConnectionError>(), silent - share);

  // At the first-byte deadline (not before) the silent ones lose their slots.
  clock.advance(kInboundFirstByteTimeout - std::chrono::milliseconds(1));
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.count<IncomingConnectionError>(), silent - share);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.run_until([&] { return a.count<IncomingConnectionError>() == silent; }));
  const auto errors = a.all<IncomingConnectionError>();
  for (std::size_t i = silent - share; i < silent; ++i) {
    EXPECT_EQ(errors[i].error.kind(), ErrorKind::Timeout);
    EXPECT_EQ(errors[i].error.message(), "inbound first byte timed out after 2000 ms");
  }
  // Their slots are free again: the same address gets its share once more.
  raw.clear();
  for (std::size_t i = 0; i < share + 1; ++i) {
    raw.emplace_back(h.io());
    raw.back().open(asio::ip::tcp::v4());
    raw.back().bind(asio::ip::tcp::endpoint(attacker, 0));
    raw.back().connect(endpoint);
  }
  ASSERT_TRUE(h.run_until([&] { return a.count<IncomingConnection>() == silent + 1 + share + 1; }));
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.count<IncomingConnectionError>(), silent + 1);
  EXPECT_EQ(a.count<ConnectionClosed>(), 0u);
}

TEST(SwarmIdle, IdleConnectionsCloseUnlessKeptAlive) {
  SwarmHarness h;
  SwarmConfig quick = test_config();
  quick.idle_connection_timeout = std::chrono::milliseconds(300);
  quick.ping.enabled = true;  // pings do not keep a connection alive
  quick.ping.interval = std::chrono::milliseconds(50);
  SwarmConfig pinging = test_config();
  pinging.ping.enabled = true;
  SwarmNode& a = h.add(pinging);
  SwarmNode& b = h.add(quick, false);

  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));
  const ConnectionId held = b.all<ConnectionEstablished>()[0].connection;
  b.swarm->set_keep_alive(held, "test", true);
  h.run_for(std::chrono::milliseconds(700));
  EXPECT_EQ(b.count<ConnectionClosed>(), 0u);
  ASSERT_GE(b.count<PingEvent>(), 2u);
  for (const auto& ping : b.all<PingEvent>())
    EXPECT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(ping.result));

  b.swarm->set_keep_alive(held, "test", false);
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionClosed>() == 1; }));
  const auto closed = b.all<ConnectionClosed>()[0];
  ASSERT_TRUE(closed.cause.has_value());
  EXPECT_EQ(closed.cause->kind(), ErrorKind::Timeout);
}

// On virtual time: an idle connection closes when the idle time-out has passed since its last
// activity, not a moment before, without the test sleeping through the time-out.
TEST(SwarmIdle, ClosesExactlyWhenTheIdleTimeOutIsDueOnVirtualTime) {
  core::ManualClock clock;  // outlives the harness and the timers that read it
  SwarmHarness h;
  SwarmConfig virtual_time = test_config();
  virtual_time.clock = &clock;
  virtual_time.idle_connection_timeout = std::chrono::minutes(35);
  SwarmNode& a = h.add();
  SwarmNode& b = h.add(virtual_time, false);

  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  // Both identify exchanges end (each side asks and answers), after which nothing is open.
  ASSERT_TRUE(
      h.run_until([&] { return a.count<IdentifyEvent>() >= 2 && b.count<IdentifyEvent>() >= 2; }));
  h.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(b.count<ConnectionClosed>(), 0u);

  clock.advance(std::chrono::minutes(35) - std::chrono::milliseconds(1));
  // Many polling steps of the idle watch pass in real time, still short of the time-out.
  h.run_for(std::chrono::milliseconds(60));
  EXPECT_EQ(b.count<ConnectionClosed>(), 0u) << "closed before the idle time-out";

  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionClosed>() == 1; }));
  const auto closed = b.all<ConnectionClosed>()[0];
  ASSERT_TRUE(closed.cause.has_value());
  EXPECT_EQ(closed.cause->kind(), ErrorKind::Timeout);
  EXPECT_EQ(closed.cause->message(), "connection idle for 2100000 ms");
}

TEST(SwarmListen, UnspecifiedAddressYieldsOneAddressPerInterface) {
  SwarmHarness h;
  SwarmNode& a = h.add(test_config(), false);
  ASSERT_TRUE(a.swarm->listen_on(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()));
  h.drain();
  const auto reported = a.all<NewListenAddr>();
  const auto interfaces = interface_addresses(false);
  ASSERT_EQ(reported.size(), interfaces.size());
  bool loopback = false;
  std::optional<std::uint16_t> port;
  for (const auto& r : reported) {
    auto ep = tcp_endpoint_of(r.address).value().endpoint;
    EXPECT_FALSE(ep.address().is_unspecified());
    if (port) {
      EXPECT_EQ(ep.port(), *port);
    }
    port = ep.port();
    loopback = loopback || ep.address().is_loopback();
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace halvo::libp2p

namespace halvo::libp2p {
namespace {

TEST(SwarmListen, AddressChangesRenewTheListenAddresses) {
  using asio::ip::make_address;
  std::vector<asio::ip::address> interfaces{make_address("127.0.0.1"), make_address("192.0.2.10")};
  test::SwarmHarness h;
  SwarmConfig config = test::test_config();
  config.interface_addresses = [&](bool ipv6) {
    std::vector<asio::ip::address> out;
    for (const auto& a : interfaces) {
      if (a.is_v6() == ipv6)
        out.push_back(a);
    }
    return out;
  };
  test::SwarmNode& a = h.add(config, false);
  auto listener = a.swarm->listen_on(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value());
  ASSERT_TRUE(listener.has_value());
  h.drain();
  ASSERT_EQ(a.count<NewListenAddr>(), 2u);
  const auto port = tcp_endpoint_of(a.all<NewListenAddr>()[0].address).value().endpoint.port();
  auto at = [&](const char* ip) {
    return Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", ip, port)).value();
  };

  // One address goes, another comes; an unchanged one is not reported again.
  interfaces = {make_address("127.0.0.1"), make_address("198.51.100.4"),
                make_address("2001:db8::1")};
  a.swarm->refresh_listen_addresses();
  h.drain();
  ASSERT_EQ(a.count<ExpiredListenAddr>(), 1u);
  EXPECT_EQ(a.all<ExpiredListenAddr>()[0].address, at("192.0.2.10"));
  EXPECT_EQ(a.all<ExpiredListenAddr>()[0].listener, *listener);
  ASSERT_EQ(a.count<NewListenAddr>(), 3u);
  EXPECT_EQ(a.all<NewListenAddr>()[2].address, at("198.51.100.4"));
  EXPECT_EQ(a.swarm->listen_addresses(),
            (std::vector<Multiaddr>{at("127.0.0.1"), at("198.51.100.4")}));

  // Nothing changed: nothing reported.
  a.swarm->refresh_listen_addresses();
  h.drain();
  EXPECT_EQ(a.count<NewListenAddr>() + a.count<ExpiredListenAddr>(), 4u);
}

}  // namespace
}  // namespace halvo::libp2p

namespace halvo::libp2p {
namespace {

TEST(SwarmDialErrors, AtMostEightAddressesOfOneDialAtOnce) {
  test::SwarmHarness h;
  SwarmConfig config = test::test_config();
  config.upgrade.upgrade_timeout = std::chrono::milliseconds(1500);
  test::SwarmNode& b = h.add(config, false);
  // Listeners that accept the TCP connection and never answer the upgrade.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> silent;
  std::vector<asio::ip::tcp::socket> held;
  std::vector<Multiaddr> addresses;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        h.io(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    addresses.push_back(tcp_endpoint_address(silent.back()->local_endpoint()));
    silent.back()->async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (!ec)
        held.push_back(std::move(s));
    });
  }
  const PeerId target = Keypair::generate().peer_id();
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(target, addresses)).has_value());
  ASSERT_TRUE(h.run_until([&] { return held.size() == 8; }));
  h.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(held.size(), 8u);  // the other four wait for a free slot
  ASSERT_TRUE(h.run_until([&] { return b.count<OutgoingConnectionError>() == 1; }));
  EXPECT_EQ(held.size(), 12u);
  const auto error = b.all<OutgoingConnectionError>()[0].error;
  EXPECT_EQ(error.kind, DialErrorKind::Transport);
  ASSERT_EQ(error.transport_errors.size(), 12u);
  for (const auto& [address, e] : error.transport_errors)
    EXPECT_EQ(e.kind(), ErrorKind::Timeout) << address.to_string();
}

}  // namespace
}  // namespace halvo::libp2p
