// The application state over the real node core: the node starts with the state, keeps its
// peer id across a restart, and a profile switch stops it within the limit before the next
// profile's node starts.
#include <chrono>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "app/app_state.h"

namespace halvo::app {
namespace {

namespace fs = std::filesystem;

class P2pNode : public ::testing::Test {
 protected:
  P2pNode()
      : base_(fs::temp_directory_path() /
              ("halvo-app-node-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(base_ / "a");
    fs::create_directories(base_ / "b");
  }
  ~P2pNode() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(P2pNode, StartsWithTheStateSurvivesRestartAndSwitchesProfiles) {
  std::optional<p2p::PeerId> a_id;
  {
    AppState state(base_, base_ / "a",
                   AppState::Options{start_p2p_node, {}, std::chrono::seconds(5)});
    auto first = state.p2p_runtime();
    ASSERT_TRUE(first->node());
    ASSERT_TRUE(first->node()->local_peer_id());
    a_id = first->node()->local_peer_id();
    EXPECT_TRUE(fs::exists(base_ / "a" / "libp2p_identity.key"));

    ASSERT_TRUE(state.restart_p2p_runtime());
    EXPECT_TRUE(first->finished());
    auto restarted = state.p2p_runtime();
    ASSERT_NE(restarted, first);
    EXPECT_EQ(restarted->node()->local_peer_id(), a_id);

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(state.switch_active_profile(base_ / "b"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(restarted->finished());
    auto other = state.p2p_runtime();
    EXPECT_FALSE(other->finished());
    ASSERT_TRUE(other->node()->local_peer_id());
    EXPECT_NE(other->node()->local_peer_id(), a_id);
    EXPECT_TRUE(other->request_shutdown(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace halvo::app
