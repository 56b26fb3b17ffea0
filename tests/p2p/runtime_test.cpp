#include "p2p/node/runtime.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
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
    auto kept = std::make_shared<std::vector<VoidReply>>();
    NodeSteps steps = NodeSteps::defaults();
    steps.dispatch_node_command = [mode = row.node, kept](NodeContext&,
                                                          NodeCommand command) -> Task<void> {
      VoidReply* reply = nullptr;
      if (auto* dial = std::get_if<DialAddress>(&command))
        reply = &dial->reply;
      if (auto* relays = std::get_if<RefreshRelayReservations>(&command))
        reply = &relays->reply;
      if (reply == nullptr)
        co_return;
      if (mode == Node::Answers)
        reply->send({});
      else if (mode == Node::AnswersWithError)
        reply->send(core::fail(core::AppError(core::AppErrorKind::InvalidBootstrapNodeAddress)));
      else if (mode == Node::KeepsWaiting)
        kept->push_back(std::move(*reply));
      co_return;
    };
    ReplyLimits limits;
    limits.dial_address = row.limit;
    limits.refresh_relay_reservations = row.limit;
    auto node = start(std::move(steps), limits);
    for (int op = 0; op < 2; ++op) {
      const auto before = steady_clock::now();
      auto result = op == 0 ? node->dial_address("/ip4/192.0.2.1/tcp/4001")
                            : node->refresh_relay_reservations();
      const auto took = steady_clock::now() - before;
      if (row.result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *row.result);
      } else {
        EXPECT_TRUE(result);
      }
      if (row.node == Node::KeepsWaiting) {
        EXPECT_GE(took, row.limit);  // the caller waited for its whole limit, not less
      }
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

}  // namespace
}  // namespace halvo::p2p
