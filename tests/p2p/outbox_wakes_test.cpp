#include <chrono>

#include <gtest/gtest.h>

#include "p2p/node/runtime.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using testing::ProfileStore;
using testing::test_peer;

class OutboxWakes : public ProfileStore {
 protected:
  OutboxWakes() {
    auto [commands, unused] = core::make_channel<NodeCommand>();
    auto [wakes, receiver] = core::make_channel<OutboxPeerWake>();
    receiver_.emplace(std::move(receiver));
    node_ = std::make_unique<P2pRuntime>(dir_, test_peer(1), commands, wakes,
                                         std::make_shared<StoppedFlag>(), ReplyLimits{}, clock_);
  }

  std::optional<core::Receiver<OutboxPeerWake>> receiver_;
  std::unique_ptr<P2pRuntime> node_;
};

TEST_F(OutboxWakes, BackoffResetRunsAtMostEveryFiveSeconds) {
  struct Row {
    int at_ms;  // since the first call
    bool runs;
  };
  const Row rows[] = {{0, true},    {1000, false}, {4999, false},
                      {5000, true}, {9999, false}, {10000, true}};
  int now_ms = 0;
  for (const Row& row : rows) {
    clock_.advance(std::chrono::milliseconds(row.at_ms - now_ms));
    now_ms = row.at_ms;
    EXPECT_EQ(node_->reset_outbox_backoff(), row.runs) << row.at_ms;
  }
}

TEST_F(OutboxWakes, PeerWakesCarryValidPeerIdsOnly) {
  node_->queue_outbox_peer_wake("not a peer id");
  node_->queue_outbox_peer_wake(test_peer(2).to_string());
  auto first = receiver_->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer, test_peer(2));
  EXPECT_FALSE(receiver_->try_recv());

  // Nothing queued in the store: no wakes; a closed channel is no failure.
  node_->wake_pending_outbox();
  EXPECT_FALSE(receiver_->try_recv());
  receiver_.reset();
  node_->queue_outbox_peer_wake(test_peer(3).to_string());
  node_->wake_pending_outbox();
}

}  // namespace
}  // namespace halvo::p2p
