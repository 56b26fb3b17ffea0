#include "p2p/node/runtime.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvo::p2p {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class NodeRuntime : public ::testing::Test {
 protected:
  NodeRuntime()
      : dir_(fs::temp_directory_path() /
             ("halvo-runtime-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~NodeRuntime() override {
    for (const auto& node : started_)
      EXPECT_TRUE(node->stop(std::chrono::seconds(5)));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<P2pRuntime> start(NodeSteps steps = NodeSteps::defaults(),
                                    ReplyLimits limits = {}) {
    NodeRuntimeOptions options;
    options.profile_dir = dir_;
    options.steps = std::move(steps);
    options.limits = limits;
    started_.push_back(start_node_runtime(std::move(options)));
    return started_.back();
  }

  fs::path dir_;
  std::vector<std::shared_ptr<P2pRuntime>> started_;
};

TEST_F(NodeRuntime, StopEndsTheNodeWithinItsLimit) {
  auto node = start();
  ASSERT_TRUE(node->local_peer_id());
  EXPECT_TRUE(node->stop(std::chrono::seconds(5)));  // true only when it ended within the limit
  EXPECT_TRUE(node->stopped());

  // Gone: a second stop returns at once, and commands fail without waiting for their limit.
  const auto again = steady_clock::now();
  EXPECT_TRUE(node->stop(std::chrono::seconds(5)));
  auto dial = node->dial_address("/ip4/192.0.2.1/tcp/4001");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind(), core::AppErrorKind::PeerNotReachable);
  // Far below the dial's own limit (6 s), so the command did not wait for it.
  EXPECT_LT(steady_clock::now() - again, ReplyLimits{}.dial_address / 2);
}

TEST_F(NodeRuntime, RestartedNodeKeepsItsPeerId) {
  auto first = start();
  ASSERT_TRUE(first->local_peer_id());
  const PeerId id = *first->local_peer_id();
  ASSERT_TRUE(first->stop(std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(dir_ / "libp2p_identity.key"));

  auto second = start();
  ASSERT_TRUE(second->local_peer_id());
  EXPECT_EQ(*second->local_peer_id(), id);
}

TEST_F(NodeRuntime, UnreadableKeyRefusesTheStartAndKeepsTheFile) {
  { std::ofstream(dir_ / "libp2p_identity.key", std::ios::binary) << "garbage"; }
  auto node = start();
  EXPECT_FALSE(node->local_peer_id());
  EXPECT_TRUE(node->stopped());
  EXPECT_TRUE(node->stop(milliseconds(1)));
  auto dial = node->dial_address("/ip4/192.0.2.1/tcp/4001");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind(), core::AppErrorKind::PeerNotReachable);
  std::ifstream in(dir_ / "libp2p_identity.key", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "garbage");
}

// What the node does with a command decides what the waiting caller gets.
TEST_F(NodeRuntime, WaitingOperationsKeepTheirLimits) {
  enum class Node { Answers, AnswersWithError, Drops, KeepsWaiting };
  // A node that answers must win against its limit however slow the machine (a sanitizer build
  // under load), so those rows get a long one; only the silent node runs into a short limit.
  struct Row {
    const char* name;
    Node node;
    std::optional<core::AppErrorKind> result;
    milliseconds limit;
  };
  const Row rows[] = {
      {"answers", Node::Answers, std::nullopt, milliseconds(30000)},
      {"answers with an error", Node::AnswersWithError,
       core::AppErrorKind::InvalidBootstrapNodeAddress, milliseconds(30000)},
      {"drops the reply", Node::Drops, core::AppErrorKind::PeerNotReachable, milliseconds(30000)},
      {"never answers", Node::KeepsWaiting, core::AppErrorKind::PeerNotReachable,
       milliseconds(150)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto kept_dials = std::make_shared<std::vector<VoidReply>>();
    auto kept_counts = std::make_shared<std::vector<CountReply>>();
    NodeSteps steps = NodeSteps::defaults();
    steps.dispatch_node_command = [mode = row.node, kept_dials, kept_counts](
                                      NodeContext&, NodeCommand command) -> Task<void> {
      auto handle = [mode](auto& reply, auto answer, auto& kept) {
        if (mode == Node::Answers)
          reply.send(std::move(answer));
        else if (mode == Node::AnswersWithError)
          reply.send(core::fail(core::AppError(core::AppErrorKind::InvalidBootstrapNodeAddress)));
        else if (mode == Node::KeepsWaiting)
          kept.push_back(std::move(reply));
      };
      if (auto* dial = std::get_if<DialAddress>(&command))
        handle(dial->reply, core::Result<void>{}, *kept_dials);
      if (auto* relays = std::get_if<RefreshRelayReservations>(&command))
        handle(relays->reply, core::Result<std::uint64_t>{3}, *kept_counts);
      co_return;
    };
    ReplyLimits limits;
    limits.dial_address = row.limit;
    limits.refresh_relay_reservations = row.limit;
    auto node = start(std::move(steps), limits);
    auto check = [&](auto operation) {
      const auto before = steady_clock::now();
      auto result = operation();
      const auto took = steady_clock::now() - before;
      if (row.result) {
        EXPECT_FALSE(result);
        if (!result) {
          EXPECT_EQ(result.error().kind(), *row.result);
        }
      } else {
        EXPECT_TRUE(result);
      }
      if (row.node == Node::KeepsWaiting) {
        EXPECT_GE(took, row.limit);  // the caller waited for its whole limit, not less
      }
      return result;
    };
    (void)check([&] { return node->dial_address("/ip4/192.0.2.1/tcp/4001"); });
    auto count = check([&] { return node->refresh_relay_reservations(); });
    if (count) {
      EXPECT_EQ(*count, 3u);  // the node's count reaches the caller
    }
    EXPECT_TRUE(node->stop(std::chrono::seconds(5)));
  }
}

TEST_F(NodeRuntime, RefreshPresenceNeedsAPeerIdAndARunningNode) {
  auto node = start();
  const std::string own = node->local_peer_id()->to_string();
  EXPECT_TRUE(node->refresh_presence(own));
  auto bad = node->refresh_presence("not a peer id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::AppErrorKind::PeerNotReachable);
  ASSERT_TRUE(node->stop(std::chrono::seconds(5)));
  EXPECT_FALSE(node->refresh_presence(own));
}

// The node publishes its listeners' addresses once it listens; after it has ended the handle
// still reads what it last published. The node listens on every interface, so an address that
// another program adds to the host while the test runs may join the list before the stop: the
// checks compare the list after the stop with itself, not with the one read before.
TEST_F(NodeRuntime, SnapshotsReadTheLastPublishedTablesAfterTheNodeEnded) {
  auto node = start();
  const auto limit = steady_clock::now() + std::chrono::seconds(10);
  while (node->listen_addresses().empty() && steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(5));  // waits for the listeners, asserts nothing
  const std::vector<std::string> listening = node->listen_addresses();
  ASSERT_FALSE(listening.empty()) << "the node did not report a listen address";
  EXPECT_TRUE(std::is_sorted(listening.begin(), listening.end()));
  ASSERT_TRUE(node->stop(std::chrono::seconds(5)));
  EXPECT_TRUE(node->stopped());
  const std::vector<std::string> last = node->listen_addresses();
  EXPECT_TRUE(std::ranges::any_of(listening, [&](const std::string& a) {
    return std::ranges::count(last, a) == 1;
  })) << "none of the addresses read while running is left after the stop";
  std::this_thread::sleep_for(milliseconds(100));  // an ended node publishes nothing more
  EXPECT_EQ(node->listen_addresses(), last);
  EXPECT_EQ(node->node_status_summary().listen_addresses, last);
  EXPECT_TRUE(node->connected_peer_entries().empty());
  EXPECT_EQ(node->reachability(), Reachability::Unknown);
}

// Leaves the lock poisoned: an exception escapes while it is held.
template <class T>
void poison(core::Guarded<T>& guarded) {
  try {
    auto locked = guarded.lock();
    ASSERT_TRUE(locked);
    throw std::runtime_error("half-done update");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(guarded.is_poisoned());
}

TEST_F(NodeRuntime, PoisonedTablesGiveTheNeutralValues) {
  core::ManualClock clock;
  auto tables = std::make_shared<NodePublishedTables>(clock);
  const PeerId peer = libp2p::Keypair::generate().peer_id();
  publish_listen_addr_added(*tables, *Multiaddr::parse("/ip4/192.0.2.5/tcp/4001"));
  publish_peer_connected(*tables, peer);
  {
    PeerMap<RelayReservationRecord> records(4);
    records.get_or_insert(peer);  // pending
    publish_relay_reservations(*tables, records);
  }
  {
    auto reach = tables->reachability.lock();
    ASSERT_TRUE(reach);
    **reach = Reachability::Public;
  }
  auto [commands, command_receiver] = core::make_channel<NodeCommand>();
  auto [wakes, wake_receiver] = core::make_channel<OutboxPeerWake>();
  P2pRuntime handle(dir_, peer, commands, wakes, std::make_shared<StoppedFlag>(), {}, clock,
                    tables);
  const std::string text = peer.to_string();
  // Readable before: the values the node published.
  EXPECT_EQ(handle.listen_addresses().size(), 1u);
  EXPECT_TRUE(handle.is_connected_libp2p_peer(text));
  EXPECT_EQ(handle.active_relay_reservation_count(), 1u);
  EXPECT_EQ(handle.reachability(), Reachability::Public);

  poison(*tables->listen_addresses);
  poison(tables->connected_peers);
  poison(tables->relay_reservations);
  poison(tables->reachability);
  poison(*tables->peer_channels);
  EXPECT_TRUE(handle.listen_addresses().empty());
  EXPECT_TRUE(handle.connected_peer_entries().empty());
  EXPECT_TRUE(handle.connected_libp2p_peers().empty());
  EXPECT_FALSE(handle.is_connected_libp2p_peer(text));
  EXPECT_TRUE(handle.relay_reservations().empty());
  EXPECT_EQ(handle.active_relay_reservation_count(), 0u);
  EXPECT_EQ(handle.reachability(), Reachability::Unknown);
  EXPECT_EQ(handle.peer_channel(text, true).kind, RouteKind::Unknown);
  EXPECT_FALSE(handle.chat_delivery_path(text));
  const NodeStatusSummary summary = handle.node_status_summary();
  EXPECT_TRUE(summary.listen_addresses.empty());
  EXPECT_EQ(summary.connected_peers, 0u);
  EXPECT_EQ(summary.reachability_status, "unknown");
  EXPECT_EQ(summary.known_contact_routes, 0u);  // a profile folder without contact routes
  // The node's writers skip a poisoned table instead of failing.
  publish_peer_connected(*tables, peer);
  publish_listen_addr_removed(*tables, *Multiaddr::parse("/ip4/192.0.2.5/tcp/4001"));
  EXPECT_TRUE(tables->connected_peers.is_poisoned());
}

}  // namespace
}  // namespace halvo::p2p
