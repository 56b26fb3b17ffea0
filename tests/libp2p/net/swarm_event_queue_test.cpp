#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/connection_bounds.h"
#include "libp2p/net/swarm_fixture.h"

namespace halvo::libp2p {
namespace {

bool is_notice(const SwarmEvent& e) {
  return std::holds_alternative<IncomingConnection>(e) ||
         std::holds_alternative<IncomingConnectionError>(e);
}

// A reader far behind a flood of sockets that connect and drop: the queue holds at most the
// bound's worth of inbound-connection notices, the rest are counted as dropped, and an event
// that matters (a real connection) is still queued past the bound.
TEST(SwarmEventQueue, ConnectionNoticesStopAtTheBoundAndOtherEventsStillQueue) {
#if defined(__SANITIZE_ADDRESS__)
  // It needs the stack's full speed: tens of MiB written, or sockets opened faster than the node
  // accepts them. Several times slower under the sanitizer, its set-up no longer happens.
  GTEST_SKIP() << "needs an unsanitized build";
#endif
  asio::io_context io;
  auto a = Swarm::create(io, Keypair::generate(), test::test_config());
  ASSERT_TRUE(a->listen_on(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).has_value());
  const Multiaddr listen = a->listen_addresses().at(0);
  const auto port = static_cast<std::uint16_t>(*listen.components()[1].number());
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);

  // Sockets that connect and close at once, in batches the listen backlog holds; then the loop
  // runs until the drop count stays put (every socket accepted and failed), with no event read.
  auto flood = [&](std::size_t sockets) {
    for (std::size_t done = 0; done < sockets;) {
      for (int i = 0; i < 100 && done < sockets; ++i, ++done) {
        asio::ip::tcp::socket s(io);
        s.connect(at);
        s.close();
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    std::size_t last = SIZE_MAX;
    for (int quiet = 0, i = 0; quiet < 10 && i < 1000; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
      quiet = a->dropped_connection_notices() == last ? quiet + 1 : 0;
      last = a->dropped_connection_notices();
    }
  };
  auto read_all = [&] {
    std::vector<SwarmEvent> events;
    while (auto e = a->poll_event())
      events.push_back(std::move(*e));
    return events;
  };

  constexpr std::size_t kSockets = 1500;  // two notices each: accepted, then failed
  flood(kSockets);
  const auto first = read_all();
  const auto notices =
      static_cast<std::size_t>(std::count_if(first.begin(), first.end(), is_notice));
  EXPECT_LE(notices, kMaxQueuedEventsForConnectionNotices);
  EXPECT_EQ(notices + a->dropped_connection_notices(), 2 * kSockets);
  EXPECT_GT(a->dropped_connection_notices(), 0u);

  // With the queue full of notices again, a real connection is still reported.
  flood(kMaxQueuedEventsForConnectionNotices);
  auto b = Swarm::create(io, Keypair::generate(), test::test_config());
  ASSERT_TRUE(b->dial(DialOpts::to_peer(a->local_peer_id(), {listen})).has_value());
  for (int i = 0; i < 500 && !a->is_connected(b->local_peer_id()); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  const auto second = read_all();
  EXPECT_GE(second.size(), kMaxQueuedEventsForConnectionNotices);
  EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const SwarmEvent& e) {
    return std::holds_alternative<ConnectionEstablished>(e);
  }));
  a->close();
  b->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace halvo::libp2p
