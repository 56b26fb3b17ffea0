#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// next_event() hands out the events queued before anyone waits in the order they came, each once;
// a waiter that comes first is resumed by the next event only after the call that queued it has
// returned; a waiter cancelled with nothing queued ends with the cancellation, and an event queued
// after it is still there for the next reader.
TEST(SwarmEventQueue, NextEventTakesQueuedEventsInOrderWaitsAndEndsWhenCancelled) {
  asio::io_context io;
  auto swarm = Swarm::create(io, Keypair::generate(), test::test_config());
  const Multiaddr any_port = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
  auto new_listener = [](const SwarmEvent& e) {
    const auto* added = std::get_if<NewListenAddr>(&e);
    return added != nullptr ? std::optional<ListenerId>(added->listener) : std::nullopt;
  };
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  };

  // Queued first, then taken by one reader.
  std::vector<ListenerId> listeners;
  for (int i = 0; i < 3; ++i)
    listeners.push_back(swarm->listen_on(any_port).value());
  std::vector<std::optional<ListenerId>> taken;
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
          const SwarmEvent e = co_await swarm->next_event();
          taken.push_back(new_listener(e));
        }
      },
      asio::detached);
  settle();
  EXPECT_EQ(taken, (std::vector<std::optional<ListenerId>>(listeners.begin(), listeners.end())));
  EXPECT_FALSE(swarm->poll_event().has_value());

  // A reader waiting before the event.
  std::optional<ListenerId> woken;
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        const SwarmEvent e = co_await swarm->next_event();
        woken = new_listener(e).value_or(0);
      },
      asio::detached);
  settle();
  const ListenerId fourth = swarm->listen_on(any_port).value();
  EXPECT_FALSE(woken.has_value()) << "resumed inside the call that queued the event";
  settle();
  EXPECT_EQ(woken, fourth);

  // A reader cancelled while it waits.
  asio::cancellation_signal cancel;
  bool reader_ran_on = false;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        (void)co_await swarm->next_event();
        reader_ran_on = true;
      },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](const std::exception_ptr& error) { ended = error; }));
  settle();
  EXPECT_FALSE(ended.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(*ended, nullptr);
  EXPECT_FALSE(reader_ran_on);
  const ListenerId fifth = swarm->listen_on(any_port).value();
  settle();
  const auto left = swarm->poll_event();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(new_listener(*left), fifth);

  swarm->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace halvo::libp2p
