// The swarm over QUIC: listening, dialling, the streams and events a QUIC connection carries,
// and the fall back to TCP when the QUIC address does not answer.
#include "libp2p/swarm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libp2p/identify_ping.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/quic/quic_transport.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

const std::string kEcho = "/halvo-test/echo/1.0.0";

Multiaddr parse(const std::string& text) {
  return Multiaddr::parse(text).value();
}

// Listens on loopback QUIC only; the node's first QUIC listen address, with /p2p.
Multiaddr listen_quic(SwarmNode& node) {
  auto id = node.swarm->listen_on(parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  for (const auto& a : node.swarm->listen_addresses()) {
    if (a.contains(Protocol::QuicV1))
      return a.with_peer_id(node.id());
  }
  ADD_FAILURE() << "no QUIC listen address";
  return parse("/ip4/127.0.0.1/udp/1/quic-v1");
}

void serve_echo(Swarm& swarm) {
  swarm.set_stream_handler(kEcho, [](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      auto n = co_await s.stream->read_some(buffer);
      if (!n || *n == 0)
        break;
      const core::ByteView piece = core::ByteView(buffer).first(*n);
      auto written = co_await s.stream->write(piece);
      if (!written)
        co_return;
    }
    (void)co_await s.stream->close_write();
  });
}

// Opens an echo stream to `peer`, sends `data`, half-closes and reads everything back.
Task<Expected<core::Bytes>> echo_through(std::shared_ptr<Swarm> swarm, PeerId peer,
                                         core::Bytes data) {
  std::vector<std::string> protocols{kEcho};
  auto opened = co_await swarm->open_stream(peer, std::move(protocols));
  if (!opened)
    co_return std::unexpected(opened.error());
  auto& stream = *opened->stream;
  auto written = co_await stream.write(data);
  if (!written)
    co_return std::unexpected(written.error());
  auto closed = co_await stream.close_write();
  if (!closed)
    co_return std::unexpected(closed.error());
  core::Bytes back;
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    auto n = co_await stream.read_some(buffer);
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0)
      break;
    back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

bool identified(const SwarmNode& node) {
  for (const auto& e : node.all<IdentifyEvent>()) {
    if (std::holds_alternative<IdentifyEvent::Received>(e.kind))
      return true;
  }
  return false;
}

TEST(SwarmQuic, AQuicOnlyPeerConnectsAndCarriesIdentifyPingAndOwnStreams) {
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.ping.enabled = true;
  SwarmNode& a = h.add(pinging, false);
  SwarmNode& b = h.add(pinging, false);
  const Multiaddr a_quic = listen_quic(a);
  const Multiaddr b_quic = listen_quic(b);
  serve_echo(*b.swarm);

  auto dial = a.swarm->dial(DialOpts::to_peer(b.id(), {b_quic.without_trailing_peer_id()}));
  ASSERT_TRUE(dial.has_value());
  ASSERT_TRUE(h.run_until([&] {
    return a.count<ConnectionEstablished>() == 1 && b.count<ConnectionEstablished>() == 1;
  }));
  const auto a_side = a.all<ConnectionEstablished>()[0];
  EXPECT_EQ(a_side.connection, *dial);
  EXPECT_EQ(a_side.endpoint.address, b_quic);
  const auto b_side = b.all<ConnectionEstablished>()[0];
  EXPECT_EQ(b_side.peer, a.id());
  EXPECT_FALSE(b_side.endpoint.is_dialer());
  EXPECT_TRUE(b_side.endpoint.send_back_address.contains(Protocol::QuicV1));
  EXPECT_EQ(b.count<IncomingConnection>(), 1u);
  auto connection = a.swarm->connection(*dial);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->remote_peer(), b.id());
  EXPECT_EQ(connection->remote_address(), b_quic);

  // Identify runs both ways over the QUIC connection and names the QUIC listen address.
  ASSERT_TRUE(h.run_until([&] { return identified(a) && identified(b); }));
  bool advertised = false;
  for (const auto& e : a.all<IdentifyEvent>()) {
    if (const auto* got = std::get_if<IdentifyEvent::Received>(&e.kind)) {
      const auto& addrs = got->info.listen_addrs;
      advertised =
          std::find(addrs.begin(), addrs.end(), b_quic.without_trailing_peer_id()) != addrs.end();
    }
  }
  EXPECT_TRUE(advertised);
  // b saw a's connection come from the port a dialled from; a's candidate carries its QUIC
  // listen port instead.
  const auto candidates = a.swarm->external_address_candidates();
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), a_quic.without_trailing_peer_id()),
            candidates.end())
      << (candidates.empty() ? std::string("none") : candidates.front().to_string());

  // Ping answers over it.
  ASSERT_TRUE(h.run_until([&] {
    for (const auto& e : a.all<PingEvent>()) {
      if (std::holds_alternative<std::chrono::nanoseconds>(e.result))
        return true;
    }
    return false;
  }));

  // An own protocol's stream, with more than one flow-control window's worth of data.
  core::Bytes data(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  std::optional<Expected<core::Bytes>> echoed;
  asio::co_spawn(
      a.swarm->executor(),
      [&]() -> Task<void> { echoed = co_await echo_through(a.swarm, b.id(), data); },
      asio::detached);
  ASSERT_TRUE(h.run_until([&] { return echoed.has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(echoed->has_value()) << echoed->error().message();
  EXPECT_TRUE(**echoed == data);

  // Closing ends it on both sides, the closing side without a cause.
  EXPECT_TRUE(a.swarm->close_connection(*dial));
  ASSERT_TRUE(h.run_until(
      [&] { return a.count<ConnectionClosed>() == 1 && b.count<ConnectionClosed>() == 1; }));
  EXPECT_FALSE(a.all<ConnectionClosed>()[0].cause.has_value());
  EXPECT_FALSE(a.swarm->is_connected(b.id()));
}

TEST(SwarmQuic, ARemovedListenerKeepsTheConnectionsItAcceptedAndTakesNoNewOnes) {
  SwarmHarness h;
  SwarmNode& a = h.add(test_config(), false);
  SwarmNode& b = h.add(test_config(), false);
  SwarmNode& c = h.add(test_config(), false);
  const Multiaddr b_quic = listen_quic(b);
  serve_echo(*b.swarm);
  auto dial = a.swarm->dial(DialOpts::to_peer(b.id(), {b_quic.without_trailing_peer_id()}));
  ASSERT_TRUE(dial.has_value());
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));

  ASSERT_EQ(b.count<NewListenAddr>(), 1u);
  ASSERT_TRUE(b.swarm->remove_listener(b.all<NewListenAddr>()[0].listener));
  h.drain();
  EXPECT_EQ(b.count<ListenerClosed>(), 1u);
  EXPECT_TRUE(b.swarm->listen_addresses().empty());

  // The connection it accepted still carries streams both ways.
  core::Bytes data(200 * 1024 + 3);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7);
  std::optional<Expected<core::Bytes>> echoed;
  asio::co_spawn(
      a.swarm->executor(),
      [&]() -> Task<void> { echoed = co_await echo_through(a.swarm, b.id(), data); },
      asio::detached);
  ASSERT_TRUE(h.run_until([&] { return echoed.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(echoed->has_value()) << echoed->error().message();
  EXPECT_TRUE(**echoed == data);
  EXPECT_EQ(a.count<ConnectionClosed>(), 0u);

  // A new peer's dial to the removed listener's address is not taken.
  ASSERT_TRUE(c.swarm->dial(DialOpts::to_peer(b.id(), {b_quic.without_trailing_peer_id()})));
  ASSERT_TRUE(h.run_until([&] { return c.count<OutgoingConnectionError>() == 1; },
                          std::chrono::seconds(30)));
  EXPECT_EQ(b.count<IncomingConnection>(), 1u);
  EXPECT_FALSE(c.swarm->is_connected(b.id()));

  // Closing the last connection ends it on both sides.
  EXPECT_TRUE(a.swarm->close_connection(*dial));
  ASSERT_TRUE(h.run_until(
      [&] { return a.count<ConnectionClosed>() == 1 && b.count<ConnectionClosed>() == 1; }));
}

TEST(SwarmQuic, InboundHandshakesCountAsPendingIncomingConnections) {
  SwarmHarness h;
  // No pending slot at all: a new QUIC peer is refused before its handshake, with the limit's
  // error, and its dial fails.
  SwarmConfig none = test_config();
  none.limits.max_pending_incoming = 0;
  SwarmNode& closed = h.add(none, false);
  SwarmNode& a = h.add(test_config(), false);
  const Multiaddr closed_quic = listen_quic(closed);
  ASSERT_TRUE(
      a.swarm->dial(DialOpts::to_peer(closed.id(), {closed_quic.without_trailing_peer_id()})));
  ASSERT_TRUE(h.run_until([&] { return a.count<OutgoingConnectionError>() == 1; },
                          std::chrono::seconds(30)));
  ASSERT_GE(closed.count<IncomingConnectionError>(), 1u);
  EXPECT_NE(closed.all<IncomingConnectionError>()[0].error.message().find("pending incoming"),
            std::string::npos)
      << closed.all<IncomingConnectionError>()[0].error.message();
  EXPECT_EQ(closed.count<ConnectionEstablished>(), 0u);

  // One slot: it comes back when a handshake ends, so peers one after another all get in.
  SwarmConfig one = test_config();
  one.limits.max_pending_incoming = 1;
  SwarmNode& b = h.add(one, false);
  const Multiaddr b_quic = listen_quic(b);
  for (std::size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    SwarmNode& peer = h.add(test_config(), false);
    ASSERT_TRUE(peer.swarm->dial(DialOpts::to_peer(b.id(), {b_quic.without_trailing_peer_id()})));
    ASSERT_TRUE(h.run_until([&] { return peer.count<ConnectionEstablished>() == 1; }));
    ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == n; }));
  }
  EXPECT_EQ(b.count<IncomingConnectionError>(), 0u);
}

// A UDP socket that takes every datagram and answers none: a QUIC address whose packets are
// dropped on the way.
struct SilentUdp {
  explicit SilentUdp(asio::io_context& io)
      : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  [[nodiscard]] Multiaddr address() const {
    return parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", socket.local_endpoint().port()));
  }
  asio::ip::udp::socket socket;
};

// A loopback QUIC address on which nothing listens (bound, then closed): the host answers with
// ICMP port unreachable.
Multiaddr closed_quic_address() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = s.local_endpoint().port();
  s.close();
  return parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port));
}

TEST(SwarmQuic, ABlockedQuicAddressFallsBackToTcp) {
  SwarmHarness h;
  SwarmConfig one_at_a_time = test_config();
  // One address after the other, QUIC first: the TCP address is tried only once QUIC has
  // failed. A short handshake time-out keeps the test quick; it bounds nothing asserted.
  one_at_a_time.dial_concurrency = 1;
  one_at_a_time.quic->handshake_timeout = std::chrono::milliseconds(500);
  SwarmNode& a = h.add(one_at_a_time, false);
  SwarmNode& b = h.add();  // TCP
  const Multiaddr b_quic = listen_quic(b);
  SilentUdp blocked(h.io());

  const struct {
    const char* name;
    Multiaddr quic;
    DialErrorKind kind;
    const char* error;  // in the QUIC address's transport error, when set
  } rows[] = {
      {"dropped", blocked.address(), DialErrorKind::Transport, "timed out"},
      {"nothing listens", closed_quic_address(), DialErrorKind::Transport, "port unreachable"},
      // b's own QUIC address, presented with a peer id it cannot prove.
      {"wrong peer", b_quic.without_trailing_peer_id().with_peer_id(Keypair::generate().peer_id()),
       DialErrorKind::WrongPeerId, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dial = a.swarm->dial(
        DialOpts::to_address(row.quic));  // the address alone, without the peer condition
    ASSERT_TRUE(dial.has_value());
    ASSERT_TRUE(h.run_until([&] { return a.count<OutgoingConnectionError>() > 0; }));
    const auto alone = a.all<OutgoingConnectionError>()[0].error;
    EXPECT_EQ(alone.kind, row.kind);
    if (row.error != nullptr) {
      ASSERT_EQ(alone.transport_errors.size(), 1u);
      EXPECT_NE(alone.transport_errors[0].second.message().find(row.error), std::string::npos)
          << alone.transport_errors[0].second.message();
    }
    a.events.clear();

    // The QUIC address first; the dial names b, which the wrong-peer row's own /p2p overrides.
    dial = a.swarm->dial(DialOpts::to_peer(b.id(), {row.quic, *b.listen_addr}));
    ASSERT_TRUE(dial.has_value());
    ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionEstablished>() == 1; }));
    const auto established = a.all<ConnectionEstablished>()[0];
    EXPECT_EQ(established.endpoint.address, *b.listen_addr);
    EXPECT_FALSE(established.endpoint.address.contains(Protocol::QuicV1));
    EXPECT_EQ(a.count<OutgoingConnectionError>(), 0u);
    ASSERT_TRUE(a.swarm->disconnect_peer_id(b.id()));
    ASSERT_TRUE(h.run_until([&] { return !a.swarm->is_connected(b.id()); }));
    a.events.clear();
  }
}

TEST(SwarmQuic, MultiaddrFormsAcceptedAndRefused) {
  SwarmHarness h;
  SwarmConfig no_quic = test_config();
  no_quic.quic.reset();
  SwarmNode& a = h.add(test_config(), false);
  SwarmNode& plain = h.add(no_quic, false);
  SwarmNode& b = h.add(test_config(), false);
  const Multiaddr b_quic = listen_quic(b);
  const std::string port = std::to_string(*b_quic.components()[1].number());
  const std::string other = Keypair::generate().peer_id().to_string();

  // Listening.
  const struct {
    const char* address;
    bool quic_enabled;
    bool ok;
  } listens[] = {
      {"/ip4/127.0.0.1/udp/0/quic-v1", true, true},
      {"/ip4/127.0.0.1/udp/0/quic-v1", false, false},  // no QUIC transport
      {"/ip4/127.0.0.1/udp/0/quic", true, false},      // the draft version
      {"/ip4/127.0.0.1/udp/0", true, false},
      {"/ip4/127.0.0.1/udp/0/quic-v1/ws", true, false},
      {"/dns4/localhost/udp/0/quic-v1", true, false},
  };
  for (const auto& row : listens) {
    SCOPED_TRACE(fmt::format("listen {} quic={}", row.address, row.quic_enabled));
    Swarm& swarm = row.quic_enabled ? *a.swarm : *plain.swarm;
    auto listened = swarm.listen_on(parse(row.address));
    EXPECT_EQ(listened.has_value(), row.ok);
    if (listened) {
      EXPECT_TRUE(swarm.remove_listener(*listened));
    }
  }
  {
    auto listened =
        a.swarm->listen_on(parse("/ip4/127.0.0.1/udp/0/quic-v1/p2p/" + a.id().to_string()));
    EXPECT_FALSE(listened.has_value());
  }

  // Dialling: each row one dial to b's QUIC port in some form.
  enum class Outcome { Connected, WrongPeer, Transport };
  const struct {
    std::string address;
    bool quic_enabled;
    Outcome outcome;
  } dials[] = {
      {"/ip4/127.0.0.1/udp/" + port + "/quic-v1/p2p/" + b.id().to_string(), true,
       Outcome::Connected},
      {"/ip4/127.0.0.1/udp/" + port + "/quic-v1", true, Outcome::Connected},
      {"/ip4/127.0.0.1/udp/" + port + "/quic-v1/p2p/" + other, true, Outcome::WrongPeer},
      {"/ip4/127.0.0.1/udp/" + port + "/quic/p2p/" + b.id().to_string(), true, Outcome::Transport},
      {"/ip4/127.0.0.1/udp/" + port + "/p2p/" + b.id().to_string(), true, Outcome::Transport},
      {"/ip4/127.0.0.1/udp/" + port + "/quic-v1/p2p/" + b.id().to_string(), false,
       Outcome::Transport},
  };
  for (const auto& row : dials) {
    SCOPED_TRACE(fmt::format("dial {} quic={}", row.address, row.quic_enabled));
    SwarmNode& dialler = row.quic_enabled ? a : plain;
    dialler.events.clear();
    auto dial = dialler.swarm->dial(DialOpts::to_address(parse(row.address)));
    ASSERT_TRUE(dial.has_value());
    ASSERT_TRUE(h.run_until([&] {
      return dialler.count<ConnectionEstablished>() + dialler.count<OutgoingConnectionError>() > 0;
    }));
    if (row.outcome == Outcome::Connected) {
      ASSERT_EQ(dialler.count<ConnectionEstablished>(), 1u);
      EXPECT_EQ(dialler.all<ConnectionEstablished>()[0].peer, b.id());
      ASSERT_TRUE(dialler.swarm->close_connection(*dial));
      ASSERT_TRUE(h.run_until([&] { return dialler.count<ConnectionClosed>() == 1; }));
      continue;
    }
    ASSERT_EQ(dialler.count<OutgoingConnectionError>(), 1u);
    const auto error = dialler.all<OutgoingConnectionError>()[0].error;
    if (row.outcome == Outcome::WrongPeer) {
      EXPECT_EQ(error.kind, DialErrorKind::WrongPeerId);
    } else {
      EXPECT_EQ(error.kind, DialErrorKind::Transport);
      ASSERT_EQ(error.transport_errors.size(), 1u);
      EXPECT_EQ(error.transport_errors[0].second.kind(), ErrorKind::Unsupported);
    }
  }
}

TEST(SwarmQuic, AnUnspecifiedQuicListenerNamesEachInterfaceAddress) {
  SwarmHarness h;
  SwarmConfig config = test_config();
  config.interface_addresses = test::ipv4_interfaces({"127.0.0.1", "192.0.2.7"});
  config.watch_interface_addresses = false;
  SwarmNode& a = h.add(config, false);
  auto listened = a.swarm->listen_on(parse("/ip4/0.0.0.0/udp/0/quic-v1"));
  ASSERT_TRUE(listened.has_value()) << listened.error().message();
  h.drain();
  const auto reported = a.all<NewListenAddr>();
  ASSERT_EQ(reported.size(), 2u);
  const auto port = *reported[0].address.components()[1].number();
  EXPECT_NE(port, 0u);
  EXPECT_EQ(reported[0].address, parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port)));
  EXPECT_EQ(reported[1].address, parse(fmt::format("/ip4/192.0.2.7/udp/{}/quic-v1", port)));
}

}  // namespace
}  // namespace halvo::libp2p
