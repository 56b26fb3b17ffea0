#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/spawn_logged.h"
#include "core/version.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/ping.h"
#include "libp2p/swarm.h"
#include "libp2p/tcp_transport.h"
#include "p2p/base/own_protocols.h"

namespace halvo::libp2p {
namespace {

using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;
using PingFailure = std::pair<PingFailureKind, Error>;

TEST(SwarmIdentify, BothSidesLearnEachOther) {
  SwarmHarness h;
  SwarmNode& a = h.add();
  SwarmNode& b = h.add();
  p2p::add_own_protocols(a.swarm->request_response());
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  auto received = [](const SwarmNode& n) {
    std::vector<IdentifyEvent> out;
    for (const auto& e : n.all<IdentifyEvent>()) {
      if (std::holds_alternative<IdentifyEvent::Received>(e.kind))
        out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(h.run_until([&] { return !received(a).empty() && !received(b).empty(); }));
  for (const auto& e : b.all<IdentifyEvent>()) {
    if (const auto* err = std::get_if<IdentifyEvent::Error>(&e.kind))
      ADD_FAILURE() << err->error.message();
  }

  const auto at_b = received(b)[0];
  EXPECT_EQ(at_b.peer, a.id());
  const auto& info = std::get<IdentifyEvent::Received>(at_b.kind).info;
  EXPECT_EQ(info.protocol_version, "/halvo/client/1.1");
  EXPECT_EQ(info.agent_version, fmt::format("halvo/{}", core::kVersion));
  EXPECT_EQ(info.public_key, a.swarm->identity().public_key());
  EXPECT_EQ(info.listen_addrs, a.swarm->listen_addresses());
  auto has = [&](std::string_view p) {
    return std::find(info.protocols.begin(), info.protocols.end(), p) != info.protocols.end();
  };
  EXPECT_TRUE(has("/ipfs/id/1.0.0"));
  EXPECT_TRUE(has("/ipfs/id/push/1.0.0"));
  EXPECT_TRUE(has("/halvo/direct-message/1.0.0"));
  EXPECT_TRUE(has("/halvo/realtime-bridge/1.0.0"));
  EXPECT_FALSE(has("/halvo/mailbox/2.0.0"));
  EXPECT_FALSE(has("/halvo/webrtc-mailbox/1.0.0"));
  EXPECT_FALSE(has("/ipfs/ping/1.0.0"));  // ping is off in this configuration

  // A observed B at the address B's connection came from.
  const auto at_a = received(a)[0];
  const auto& seen_by_b = std::get<IdentifyEvent::Received>(at_a.kind).info;
  const auto b_conn = a.all<ConnectionEstablished>()[0];
  ASSERT_TRUE(info.observed_addr.has_value());
  EXPECT_EQ(*seen_by_b.observed_addr,
            b.all<ConnectionEstablished>()[0].endpoint.address.without_trailing_peer_id());
  EXPECT_EQ(*info.observed_addr, b_conn.endpoint.send_back_address);
  EXPECT_GE(b.count<NewExternalAddrCandidate>(), 1u);
}

TEST(SwarmPing, FailureKinds) {
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.ping.enabled = true;
  pinging.ping.interval = std::chrono::milliseconds(40);
  pinging.ping.timeout = std::chrono::milliseconds(150);
  SwarmNode& a = h.add(pinging);
  SwarmNode& silent = h.add(test_config());  // does not speak ping
  // A peer that negotiates ping but never answers.
  SwarmNode& stuck = h.add(test_config());
  stuck.swarm->set_stream_handler(std::string(kPingProtocol),
                                  [](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
                                    std::vector<std::uint8_t> sink(64);
                                    while (true) {
                                      auto n = co_await s.stream->read_some(sink);
                                      if (!n || *n == 0)
                                        co_return;
                                    }
                                  });
  auto pings_with = [&](const PeerId& peer) {
    std::vector<PingEvent> out;
    for (const auto& e : a.all<PingEvent>()) {
      if (e.peer == peer)
        out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(silent.id(), {*silent.listen_addr})));
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(stuck.id(), {*stuck.listen_addr})));
  ASSERT_TRUE(h.run_until(
      [&] { return !pings_with(silent.id()).empty() && !pings_with(stuck.id()).empty(); }));
  const auto unsupported = pings_with(silent.id())[0];
  ASSERT_TRUE(std::holds_alternative<PingFailure>(unsupported.result));
  EXPECT_EQ(std::get<1>(unsupported.result).first, PingFailureKind::Unsupported);
  const auto timed_out = pings_with(stuck.id())[0];
  ASSERT_TRUE(std::holds_alternative<PingFailure>(timed_out.result));
  EXPECT_EQ(std::get<1>(timed_out.result).first, PingFailureKind::Timeout);

  // The peer without ping is not asked again, and its connection stays.
  h.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pings_with(silent.id()).size(), 1u);
  EXPECT_TRUE(a.swarm->is_connected(silent.id()));
}

// On virtual time: a peer that answers pings and then stops (a partition) has its connection
// closed after kPingMaxConsecutiveFailures failed pings in a row, with a reason; a success
// in between starts the count again.
TEST(SwarmPing, ConsecutiveFailuresCloseTheConnection) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.clock = &clock;
  pinging.ping.enabled = true;  // 60 s interval, 20 s time-out
  SwarmNode& a = h.add(pinging, false);
  SwarmNode& peer = h.add(test_config());
  bool answering = true;
  std::size_t received = 0;  // ping blocks that reached the peer
  peer.swarm->set_stream_handler(std::string(kPingProtocol),
                                 [&](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
                                   std::vector<std::uint8_t> block(kPingSize);
                                   while (true) {
                                     auto got = co_await read_exact(*s.stream, block);
                                     if (!got)
                                       co_return;
                                     ++received;
                                     if (answering)
                                       (void)co_await s.stream->write(block);
                                   }
                                 });
  auto results = [&] {
    std::vector<bool> out;  // true: a round trip, false: a failure
    for (const auto& e : a.all<PingEvent>())
      out.push_back(std::holds_alternative<std::chrono::nanoseconds>(e.result));
    return out;
  };
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(peer.id(), {*peer.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return results().size() == 1; }));
  EXPECT_EQ(results(), std::vector<bool>{true});

  // The peer goes silent for two pings, answers one, then never again.
  const auto interval = pinging.ping.interval;
  const auto timeout = pinging.ping.timeout;
  auto next_ping_fails = [&](std::size_t events) {
    const std::size_t sent = received;
    clock.advance(interval);
    // The time-out runs from the ping's start: advance only once the ping is on its way.
    ASSERT_TRUE(h.run_until([&] { return received == sent + 1; }));
    clock.advance(timeout);
    ASSERT_TRUE(h.run_until([&] { return results().size() == events; }));
  };
  answering = false;
  next_ping_fails(2);
  next_ping_fails(3);
  EXPECT_EQ(a.count<ConnectionClosed>(), 0u);
  answering = true;
  clock.advance(interval);
  ASSERT_TRUE(h.run_until([&] { return results().size() == 4; }));
  answering = false;
  for (std::size_t i = 1; i < kPingMaxConsecutiveFailures; ++i) {
    next_ping_fails(4 + i);
    EXPECT_EQ(a.count<ConnectionClosed>(), 0u) << "closed after " << i << " failures";
  }
  next_ping_fails(4 + kPingMaxConsecutiveFailures);
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionClosed>() == 1; }));
  EXPECT_EQ(results(), (std::vector<bool>{true, false, false, true, false, false, false}));
  const auto closed = a.all<ConnectionClosed>()[0];
  ASSERT_TRUE(closed.cause.has_value());
  EXPECT_EQ(closed.cause->kind(), ErrorKind::Timeout);
  EXPECT_EQ(closed.cause->message(), "ping failed 3 times in a row: ping timed out after 20000 ms");
  EXPECT_FALSE(a.swarm->is_connected(peer.id()));
  ASSERT_TRUE(h.run_until([&] { return peer.count<ConnectionClosed>() == 1; }));
  // No ping is tried on the closed connection.
  clock.advance(interval);
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(results().size(), 7u);
}

// On virtual time: a peer that stops answering altogether (its pings and a stream this side
// waits on). The waiting stream fails with an error once the failed pings close the
// connection, within kPingMaxConsecutiveFailures rounds of interval and time-out.
TEST(SwarmPing, AStreamOnADeadConnectionFailsWithinTheBound) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.clock = &clock;
  pinging.ping.enabled = true;  // 60 s interval, 20 s time-out
  SwarmNode& a = h.add(pinging, false);
  SwarmNode& peer = h.add(test_config());
  auto swallow = [](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
    std::vector<std::uint8_t> sink(64);
    while (true) {
      auto n = co_await s.stream->read_some(sink);
      if (!n || *n == 0)
        co_return;
    }
  };
  const std::string hold = "/halvo-test/hold/1.0.0";
  peer.swarm->set_stream_handler(std::string(kPingProtocol), swallow);
  peer.swarm->set_stream_handler(hold, swallow);
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(peer.id(), {*peer.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionEstablished>() == 1; }));
  std::optional<Expected<std::size_t>> read;
  auto wait_on_stream = [](std::shared_ptr<Swarm> swarm, PeerId to, std::string protocol,
                           std::optional<Expected<std::size_t>>* out) -> Task<void> {
    std::vector<std::string> protocols{std::move(protocol)};
    auto opened = co_await swarm->open_stream(to, std::move(protocols));
    if (!opened) {
      out->emplace(std::unexpected(opened.error()));
      co_return;
    }
    (void)co_await opened->stream->write(core::as_bytes("waiting"));
    std::vector<std::uint8_t> buffer(16);
    out->emplace(co_await opened->stream->read_some(buffer));
  };
  core::spawn_logged(a.swarm->executor(), wait_on_stream(a.swarm, peer.id(), hold, &read),
                     core::Logger{"dead_connection_test"}, "waiting stream");
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(read.has_value());

  const auto bound = static_cast<long>(kPingMaxConsecutiveFailures) *
                     (pinging.ping.interval + pinging.ping.timeout);
  std::chrono::milliseconds waited{0};
  const std::chrono::seconds step(1);
  while (!read && waited <= bound + std::chrono::seconds(10)) {
    clock.advance(step);
    waited += step;
    h.run_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_LE(waited, bound);
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionClosed>() == 1; }));
  EXPECT_EQ(a.all<ConnectionClosed>()[0].cause->message(),
            "ping failed 3 times in a row: ping timed out after 20000 ms");
}

// On virtual time: a ping fails within the ping time-out however it fails, also when opening
// its stream hangs (the peer never answers the protocol negotiation, whose own limit is longer
// and on real time), so a dead connection closes within the failed-ping rule's rounds of
// interval and time-out.
TEST(SwarmPing, AFailedPingTakesAtMostTheTimeOutHoweverItFails) {
  struct Row {
    const char* name;
    bool negotiates;  // the peer agrees on ping, then never echoes
  };
  for (const Row row :
       {Row{"the ping stream's negotiation hangs", false}, Row{"the echo never comes", true}}) {
    SCOPED_TRACE(row.name);
    core::ManualClock clock;
    SwarmHarness h;
    SwarmConfig pinging = test_config();
    pinging.clock = &clock;
    pinging.ping.enabled = true;
    pinging.ping.timeout = std::chrono::seconds(5);  // below the 10 s negotiation limit
    ASSERT_LT(pinging.ping.timeout, pinging.upgrade.stream_negotiation_timeout);
    SwarmNode& a = h.add(pinging, false);
    // The peer: its streams are accepted and then, by row, left unanswered or negotiated and
    // read without an echo.
    const Keypair peer_id = Keypair::generate();
    TcpTransport transport(h.io(), peer_id);
    auto listener = transport.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    ASSERT_TRUE(listener.has_value());
    const std::vector<std::string> ping{std::string(kPingProtocol)};
    std::size_t accepted = 0;
    auto hold = [&ping, &accepted,
                 negotiates = row.negotiates](std::shared_ptr<Connection> c) -> Task<void> {
      std::vector<std::unique_ptr<ByteStream>> held;
      while (true) {
        auto raw = co_await c->accept_raw_stream();
        if (!raw)
          co_return;
        ++accepted;
        if (negotiates) {
          auto agreed = co_await c->negotiate_inbound(std::move(*raw), ping);
          if (agreed)
            held.push_back(std::move(agreed->stream));
        } else {
          held.push_back(std::move(*raw));
        }
      }
    };
    (*listener)->start([&](std::shared_ptr<Connection> c) {
      core::spawn_logged(c->executor(), hold(c), core::Logger{"ping_timeout_test"}, "peer");
    });
    const Multiaddr at = (*listener)->local_address().with_peer_id(peer_id.peer_id());
    ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(peer_id.peer_id(), {at})));
    ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionEstablished>() == 1; }));
    // The identify and ping streams reached the peer: the first ping's time-out is running.
    ASSERT_TRUE(h.run_until([&] { return accepted >= 2; }));

    const auto bound = static_cast<long>(kPingMaxConsecutiveFailures) *
                       (pinging.ping.interval + pinging.ping.timeout);
    std::chrono::milliseconds waited{0};
    std::optional<std::chrono::milliseconds> first_failure;
    const std::chrono::seconds step(1);
    while (a.count<ConnectionClosed>() == 0 && waited <= bound + std::chrono::seconds(10)) {
      clock.advance(step);
      waited += step;
      h.run_for(std::chrono::milliseconds(3));
      if (!first_failure && a.count<PingEvent>() > 0)
        first_failure = waited;
    }
    ASSERT_TRUE(first_failure.has_value());
    EXPECT_LE(*first_failure, pinging.ping.timeout);
    for (const auto& e : a.all<PingEvent>()) {
      ASSERT_TRUE(std::holds_alternative<PingFailure>(e.result));
      EXPECT_EQ(std::get<1>(e.result).first, PingFailureKind::Timeout);
      EXPECT_EQ(std::get<1>(e.result).second.message(), "ping timed out after 5000 ms");
    }
    ASSERT_EQ(a.count<ConnectionClosed>(), 1u);
    EXPECT_LE(waited, bound);
    EXPECT_EQ(a.all<ConnectionClosed>()[0].cause->message(),
              "ping failed 3 times in a row: ping timed out after 5000 ms");
    (*listener)->close();
  }
}

// On virtual time that never moves: when the peer closes the connection, the ping loop (which
// waits out its 60 s interval) and the idle watch end at once, so nothing holds the closed
// connection or its Yamux session any longer.
TEST(SwarmPing, TheLoopEndsAtOnceWhenTheConnectionCloses) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.clock = &clock;
  pinging.ping.enabled = true;  // 60 s interval
  SwarmNode& a = h.add(pinging, false);
  SwarmConfig answering = test_config();
  answering.ping.enabled = true;
  answering.ping.interval = std::chrono::hours(1);
  SwarmNode& b = h.add(answering);
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(b.id(), {*b.listen_addr})));
  ASSERT_TRUE(h.run_until([&] {
    for (const auto& e : a.all<PingEvent>()) {
      if (std::holds_alternative<std::chrono::nanoseconds>(e.result))
        return true;
    }
    return false;
  }));
  const ConnectionId id = a.all<ConnectionEstablished>().at(0).connection;
  std::weak_ptr<Connection> connection = a.swarm->connection(id);
  std::weak_ptr<StreamMuxer> session = connection.lock()->session().weak_from_this();
  ASSERT_FALSE(session.expired());

  ASSERT_TRUE(b.swarm->disconnect_peer_id(a.id()));
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionClosed>() == 1; }));
  // Let go of at once, with no virtual time passing (a real-time cap guards against a hang).
  EXPECT_TRUE(h.run_until([&] { return connection.expired() && session.expired(); }));
  EXPECT_EQ(a.count<PingEvent>(), 1u);
}

// A peer gets one inbound ping stream at a time: extra streams are reset unanswered while the
// first keeps echoing, and a new one is served once the first has ended.
TEST(SwarmPing, OneInboundPingStreamPerPeer) {
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.ping.enabled = true;
  pinging.ping.interval = std::chrono::hours(1);  // its own pings stay out of the way
  SwarmNode& a = h.add(pinging);
  SwarmNode& b = h.add(test_config(), false);
  ASSERT_TRUE(b.swarm->dial(DialOpts::to_peer(a.id(), {*a.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return b.count<ConnectionEstablished>() == 1; }));

  const std::vector<std::string> ping{std::string(kPingProtocol)};
  const std::size_t extra = 5;
  std::size_t echoed = 0;
  std::size_t refused = 0;
  bool done = false;
  auto exchange = [&](ByteStream& stream) -> Task<bool> {
    std::vector<std::uint8_t> block(kPingSize, 0x5a);
    std::vector<std::uint8_t> back(kPingSize);
    auto wrote = co_await stream.write(block);
    auto read = co_await read_exact(stream, back);
    co_return wrote.has_value() && read.has_value() && back == block;
  };
  auto run = [&]() -> Task<void> {
    auto first = co_await b.swarm->open_stream(a.id(), ping);
    EXPECT_TRUE(first.has_value());
    if (!first)
      co_return;
    const bool first_echoed = co_await exchange(*first->stream);
    echoed += first_echoed ? 1 : 0;
    for (std::size_t i = 0; i < extra; ++i) {
      auto more = co_await b.swarm->open_stream(a.id(), ping);
      if (!more) {
        ++refused;
        continue;
      }
      const bool more_echoed = co_await exchange(*more->stream);
      if (more_echoed)
        ++echoed;
      else
        ++refused;
    }
    // The first stream still works, then ends; the next stream is served.
    const bool again = co_await exchange(*first->stream);
    echoed += again ? 1 : 0;
    (void)co_await first->stream->close_write();
    std::vector<std::uint8_t> rest(1);
    auto end = co_await first->stream->read_some(rest);
    EXPECT_TRUE(end.has_value() && *end == 0);
    auto next = co_await b.swarm->open_stream(a.id(), ping);
    if (next) {
      const bool next_echoed = co_await exchange(*next->stream);
      echoed += next_echoed ? 1 : 0;
    }
    done = true;
  };
  core::spawn_logged(b.swarm->executor(), run(), core::Logger{"ping_stream_test"}, "ping streams");
  ASSERT_TRUE(h.run_until([&] { return done; }));
  EXPECT_EQ(refused, extra);
  EXPECT_EQ(echoed, 3u);
  EXPECT_TRUE(b.swarm->is_connected(a.id()));
}

// On virtual time: a listener that ends each ping stream after answering on it, as js-libp2p
// does ten seconds after a stream opened, by a reset or by closing its side. The next round
// pings on a fresh stream instead of counting a failure, so the connection stays.
TEST(SwarmPing, AStreamTheListenerEndedIsReplacedWithoutAFailure) {
  enum class Ending { Reset, CloseItsSide };
  for (const Ending ending : {Ending::Reset, Ending::CloseItsSide}) {
    SCOPED_TRACE(ending == Ending::Reset ? "reset" : "closed its side");
    core::ManualClock clock;
    SwarmHarness h;
    SwarmConfig pinging = test_config();
    pinging.clock = &clock;
    pinging.ping.enabled = true;  // 60 s interval, 20 s time-out
    SwarmNode& a = h.add(pinging, false);
    SwarmNode& peer = h.add(test_config());
    std::size_t streams = 0;
    peer.swarm->set_stream_handler(
        std::string(kPingProtocol), [&](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
          ++streams;
          std::vector<std::uint8_t> block(kPingSize);
          if (!co_await read_exact(*s.stream, block) || !co_await s.stream->write(block))
            co_return;
          // The stream ends once its answer was counted, before the next round.
          const std::size_t answered = streams;
          boost::asio::steady_timer poll(s.stream->get_executor());
          while (a.all<PingEvent>().size() < answered) {
            poll.expires_after(std::chrono::milliseconds(2));
            co_await poll.async_wait(boost::asio::use_awaitable);
          }
          if (ending == Ending::Reset) {
            s.stream->reset();
            co_return;
          }
          (void)co_await s.stream->close_write();
          std::vector<std::uint8_t> rest(kPingSize);
          while (true) {  // until our side goes
            auto n = co_await s.stream->read_some(rest);
            if (!n || *n == 0)
              co_return;
          }
        });
    auto successes = [&] {
      std::size_t ok = 0;
      for (const auto& e : a.all<PingEvent>()) {
        if (!std::holds_alternative<std::chrono::nanoseconds>(e.result))
          ADD_FAILURE() << "a ping failed: " << std::get<1>(e.result).second.message();
        else
          ++ok;
      }
      return ok;
    };
    ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(peer.id(), {*peer.listen_addr})));
    ASSERT_TRUE(h.run_until([&] { return successes() == 1; }));
    for (std::size_t round = 2; round <= 4; ++round) {
      clock.advance(pinging.ping.interval);
      ASSERT_TRUE(h.run_until([&] { return a.all<PingEvent>().size() == round; }));
    }
    EXPECT_EQ(successes(), 4u);
    EXPECT_EQ(streams, 4u);
    EXPECT_TRUE(a.swarm->is_connected(peer.id()));
    EXPECT_EQ(a.count<ConnectionClosed>(), 0u);
  }
}

}  // namespace
}  // namespace halvo::libp2p
