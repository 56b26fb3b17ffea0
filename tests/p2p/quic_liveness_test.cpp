// The node's QUIC settings against a peer that dies without a word (kill -9: no
// CONNECTION_CLOSE, and on the listener's shared socket no refusal comes back either): the node
// must drop that connection within seconds, while a live peer that sends nothing keeps its
// connection. Both swarms run on virtual time, each on its own io_context, so the dead peer is
// one whose io_context no longer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/clock.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/identify_ping.h"
#include "libp2p/swarm.h"
#include "p2p/node/swarm_assembly.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<libp2p::Swarm> swarm;
  std::vector<libp2p::SwarmEvent> events;

  template <class E>
  [[nodiscard]] std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events)
      n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }
  void drain() {
    while (auto e = swarm->poll_event())
      events.push_back(std::move(*e));
  }
};

class QuicLiveness : public ::testing::Test {
 protected:
  void SetUp() override { start(std::nullopt); }
  // `idle` replaces the node's QUIC idle time-out when given.
  void start(std::optional<std::chrono::milliseconds> idle) {
    clock_.advance(1s);
    // The node: its own swarm settings and QUIC tuning, its QUIC on the test's clock.
    auto config = direct_swarm_config(clock_, nullptr);
    config.quic = tune_quic_config(libp2p::QuicConfig{});
    config.quic->clock = &clock_;
    if (idle)
      config.quic->max_idle_timeout = *idle;
    idle_ = config.quic->max_idle_timeout;
    keep_alive_ = config.quic->keep_alive_interval;
    ping_round_ = config.ping.interval + config.ping.timeout;
    node_.swarm = libp2p::Swarm::create(node_io_, libp2p::Keypair::generate(), std::move(config));
    install_node_behaviours(*node_.swarm);
    ASSERT_TRUE(
        node_.swarm->listen_on(libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()));
    // The peer dials the node over QUIC only, as a peer that dialled us and later crashed did.
    libp2p::SwarmConfig peer_config;
    peer_config.ping.interval = std::chrono::hours(24);  // it answers the node's pings only
    peer_config.clock = &clock_;
    peer_config.quic->clock = &clock_;
    peer_.swarm =
        libp2p::Swarm::create(peer_io_, libp2p::Keypair::generate(), std::move(peer_config));
    std::vector<libp2p::Multiaddr> to;
    for (const auto& a : node_.swarm->listen_addresses())
      to.push_back(a);
    ASSERT_EQ(to.size(), 1u);
    ASSERT_TRUE(peer_.swarm->dial(libp2p::DialOpts::to_peer(node_.swarm->local_peer_id(), to)));
    ASSERT_TRUE(run_until([&] {
      return node_.count<libp2p::ConnectionEstablished>() == 1 &&
             peer_.count<libp2p::ConnectionEstablished>() == 1 &&
             node_.count<libp2p::PingEvent>() == 1;
    })) << "established "
        << node_.count<libp2p::ConnectionEstablished>() << "/"
        << peer_.count<libp2p::ConnectionEstablished>() << ", pings "
        << node_.count<libp2p::PingEvent>() << ", closed "
        << peer_.count<libp2p::ConnectionClosed>() << ", dial errors "
        << peer_.count<libp2p::OutgoingConnectionError>();
  }
  void TearDown() override {
    node_.swarm->close();
    peer_.swarm->close();
    for (auto* io : {&node_io_, &peer_io_}) {
      io->restart();
      io->run_for(50ms);
    }
  }

  // Runs the live sides for a moment of real time.
  void run_live(bool peer_alive) {
    for (int i = 0; i < 3; ++i) {
      node_io_.restart();
      node_io_.run_for(1ms);
      if (peer_alive) {
        peer_io_.restart();
        peer_io_.run_for(1ms);
      }
    }
    node_.drain();
    peer_.drain();
  }
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Virtual time moves a little each turn, so that acknowledgement timers fire.
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      clock_.advance(5ms);
      run_live(true);
    }
    return done();
  }
  // Advances virtual time in `step`s for at most `limit` or until the node has closed the
  // connection; the virtual time that took.
  std::chrono::milliseconds advance_until_closed(std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds step, bool peer_alive) {
    std::chrono::milliseconds waited{0};
    while (waited < limit && node_.count<libp2p::ConnectionClosed>() == 0) {
      clock_.advance(step);
      waited += step;
      run_live(peer_alive);
    }
    return waited;
  }

  core::ManualClock clock_;
  std::chrono::milliseconds idle_{0};
  std::chrono::milliseconds keep_alive_{0};
  std::chrono::milliseconds ping_round_{0};
  boost::asio::io_context node_io_;
  boost::asio::io_context peer_io_;
  Side node_;
  Side peer_;
};

TEST_F(QuicLiveness, ALiveQuietPeerKeepsItsConnectionAndADeadOneIsDroppedWithinSeconds) {
  // Ten quiet minutes (no message, the node's pings only): the keep-alive holds the connection.
  const auto quiet = advance_until_closed(10min, 1000ms, true);
  EXPECT_EQ(node_.count<libp2p::ConnectionClosed>(), 0u) << "closed after " << quiet.count();
  EXPECT_TRUE(node_.swarm->is_connected(peer_.swarm->local_peer_id()));

  // The peer dies: nothing from it any more. The node closes the connection within the idle
  // time-out (and a step), long before the failed-ping rule's minutes.
  const auto bound = idle_ + keep_alive_ + 1s;
  const auto waited = advance_until_closed(10min, 500ms, false);
  ASSERT_EQ(node_.count<libp2p::ConnectionClosed>(), 1u) << "still open after 10 min";
  EXPECT_LE(waited, bound) << "closed after " << waited.count() << " ms";
  EXPECT_FALSE(node_.swarm->is_connected(peer_.swarm->local_peer_id()));
  EXPECT_EQ(idle_, std::chrono::milliseconds(kQuicMaxIdleTimeoutMs));
}

// The failed-ping rule is the second way out on QUIC: with an idle time-out that would keep the
// dead connection for half an hour, the node's pings still close it within their rounds. A ping
// whose read the time-out cancelled must count as failed, not as a stream the peer ended (which
// is answered by opening a fresh stream inside the cancelled ping, a wait nothing ends).
class QuicLivenessLongIdle : public QuicLiveness {
 protected:
  void SetUp() override { start(std::chrono::milliseconds(2100000)); }
};

TEST_F(QuicLivenessLongIdle, TheFailedPingRuleClosesADeadQuicConnection) {
  const auto bound = static_cast<long>(libp2p::kPingMaxConsecutiveFailures) * ping_round_ + 1s;
  const auto waited = advance_until_closed(30min, 1000ms, false);
  ASSERT_EQ(node_.count<libp2p::ConnectionClosed>(), 1u)
      << "still open after 30 min, pings " << node_.count<libp2p::PingEvent>();
  EXPECT_LE(waited, bound) << "closed after " << waited.count() << " ms";
}

}  // namespace
}  // namespace halvo::p2p
