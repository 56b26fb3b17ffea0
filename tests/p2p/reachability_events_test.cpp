// Hole-punch and reachability results through the swarm-event handler, on a real (unconnected)
// swarm's strand with a real profile database and virtual time: what the published reachability
// becomes, and which outbox rows wake.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/swarm.h"
#include "p2p/events/reachability_events.h"
#include "p2p/events/swarm_events.h"
#include "p2p/loop_fixture.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

libp2p::SwarmConfig quiet_swarm(const core::Clock& clock) {
  libp2p::SwarmConfig config;
  config.clock = &clock;
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  return config;
}

class ReachabilityEvents : public ProfileStore {
 protected:
  ReachabilityEvents() : keypair_(libp2p::Keypair::generate()) {
    swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), quiet_swarm(clock_));
    auto [sender, receiver] = core::make_channel<NodeCommand>();
    commands_.emplace(std::move(sender));
    command_receiver_.emplace(std::move(receiver));
    auto [wake_sender, wake_receiver] = core::make_channel<OutboxPeerWake>();
    wakes_.emplace(std::move(wake_sender));
    wake_receiver_.emplace(std::move(wake_receiver));
    state_ = std::make_unique<NodeState>(clock_, std::vector<PeerId>{}, [] { return 0s; });
    ctx_ = std::make_unique<NodeContext>(
        NodeContext{swarm_, *state_, dir_, clock_, keypair_, keypair_.peer_id(), profile_,
                    [](std::string_view, std::string) {}, *commands_, *wakes_, pool_, skew_});
  }

  ~ReachabilityEvents() override {
    ctx_.reset();
    boost::asio::post(swarm_->executor(), [swarm = swarm_] { swarm->close(); });
    io_.run_for(5ms);
    io_.stop();
    pool_.join();
  }

  void run(libp2p::SwarmEvent event) {
    bool done = false;
    boost::asio::co_spawn(swarm_->executor(), handle_swarm_event(*ctx_, std::move(event)),
                          [&](std::exception_ptr error) {
                            EXPECT_FALSE(error) << "handler threw";
                            done = true;
                          });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (io_.stopped())
        io_.restart();
      io_.run_for(200us);
    }
    ASSERT_TRUE(done) << "handler did not finish";
  }

  std::vector<PeerId> wakes() {
    std::vector<PeerId> out;
    while (auto wake = wake_receiver_->try_recv())
      out.push_back(wake->peer);
    return out;
  }

  // A pending outbox row in a direct chat with the contact.
  void add_pending_row(const std::string& contact, const std::string& chat) {
    exec(
        "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) "
        "VALUES ('m-" +
        chat + "', '" + chat + "', '" + contact + "', 'pk-" + contact +
        "', 'member', '2026-03-01T10:00:00+00:00')");
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('o-" +
        chat + "', 'msg', '" + chat + "', 'pk-" + contact +
        "', '{}', 'pending', 2, '2026-03-01T11:00:00+00:00', '2026-03-01T09:00:00+00:00', "
        "'2026-03-01T09:00:00+00:00')");
  }

  Reachability published() {
    auto value = state_->published->reachability.lock();
    return value ? **value : Reachability::Unknown;
  }

  libp2p::AutonatEvent autonat(bool reachable) {
    libp2p::AutonatEvent e{
        libp2p::Multiaddr::parse("/ip4/203.0.113.4/tcp/4001").value(), 0, test_peer(9), {}};
    if (!reachable)
      e.result = std::unexpected(libp2p::Error(libp2p::ErrorKind::NotAvailable, "unreachable"));
    return e;
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  libp2p::Keypair keypair_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  ClockSkewStore skew_{clock_};
  std::shared_ptr<FakeProfile> profile_ = std::make_shared<FakeProfile>();
  std::unique_ptr<NodeState> state_;
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> command_receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
};

TEST_F(ReachabilityEvents, ResultsSetTheReachabilityAndOnlyAChangeWakesTheOutbox) {
  const PeerId peer = test_peer(1);
  add_contact("c1", peer);
  add_pending_row("c1", "chat1");
  struct Row {
    bool reachable;
    Reachability after;
    bool wakes;  // the flag changed
  };
  // Unknown -> private is a change; a second failure is not; success after failures is.
  const std::vector<Row> rows{{false, Reachability::Private, true},
                              {false, Reachability::Private, false},
                              {true, Reachability::Public, true},
                              {true, Reachability::Public, false},
                              {false, Reachability::Private, true}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    run(autonat(rows[i].reachable));
    EXPECT_EQ(published(), rows[i].after);
    const auto woken = wakes();
    if (rows[i].wakes) {
      EXPECT_EQ(woken, std::vector<PeerId>{peer});
    } else {
      EXPECT_TRUE(woken.empty());
    }
  }
}

TEST_F(ReachabilityEvents, HolePunchSuccessIsAStrongRouteAndFailureChangesNothing) {
  const PeerId peer = test_peer(2);
  add_contact("c2", peer);
  add_pending_row("c2", "chat2");
  state_->route_query_fresh_until.insert_or_assign(peer, clock_.monotonic_now() + 60s);

  run(libp2p::DcutrEvent{peer, libp2p::Error(libp2p::ErrorKind::Io, "punch failed")});
  EXPECT_TRUE(wakes().empty());
  EXPECT_NE(state_->route_query_fresh_until.find(peer), nullptr);

  run(libp2p::DcutrEvent{peer, libp2p::ConnectionId{42}});
  EXPECT_EQ(wakes(), std::vector<PeerId>{peer});
  EXPECT_EQ(state_->route_query_fresh_until.find(peer), nullptr);
  // The published reachability is the AutoNAT client's alone.
  EXPECT_EQ(published(), Reachability::Unknown);
}

}  // namespace
}  // namespace halvo::p2p::testing
