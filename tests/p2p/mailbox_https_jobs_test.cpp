// The node's side of the HTTPS mailbox jobs: a queued job's outcome coming back as a node
// command, and the outcome arm's bookkeeping of host health, stale failures and the route
// lease, on a real node context and virtual time.
#include "p2p/mailbox/mailbox_https_jobs.h"

#include <gtest/gtest.h>

#include "p2p/handler_fixture.h"
#include "p2p/mailbox/mailbox_health.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::test_peer;

// Each test hands an outcome straight to the node's outcome arm through apply and then reads the
// effect in state_->mailbox. The streaks, the lease and the newest success carry over between
// calls within a test, so the order of outcomes decides the result.
class MailboxHttpsJobsTest : public testing::HandlerFixture {
 protected:
  // The lambda captures done by reference and is itself a local of this call, so the coroutine has
  // to finish inside run before apply returns. The bool only gives run a result type and is thrown
  // away.
  void apply(MailboxHttpsJobDone done) {
    (void)run<bool>([&]() -> Task<bool> {
      auto applying = apply_mailbox_https_job_done(*ctx_, std::move(done));
      co_await std::move(applying);
      co_return true;
    });
  }
  // The values are positional and must follow the member order of MailboxHttpsJobDone. The token
  // is fixed at 1.
  static MailboxHttpsJobDone accepted(const PeerId& helper, std::uint64_t generation) {
    return MailboxHttpsJobDone{
        generation, records::WebRtcMailboxResponse{records::MailboxPutAck{true, {}}},
        helper,     1,
        true,       2,
        false,      std::nullopt};
  }
  // An empty generation models a job that the local queue turned away, and it also switches the
  // sixth value from 2 to 5. With a generation, the failure counts as coming from the host.
  static MailboxHttpsJobDone failed(const PeerId& helper, std::optional<std::uint64_t> generation,
                                    std::uint64_t token) {
    return MailboxHttpsJobDone{
        generation,
        std::unexpected(core::AppError::internal("x [timeout=true, connect=false, status=0]")),
        helper,
        token,
        true,
        generation ? std::uint8_t{2} : std::uint8_t{5},
        false,
        std::nullopt};
  }
  // A host with no entry reads as 0, so "never failed" and "forgotten after a success" look the
  // same to the tests.
  std::uint32_t target_streak(const PeerId& helper) {
    const auto* streak = state_->mailbox.target_failure_streaks.find(helper);
    return streak == nullptr ? 0 : *streak;
  }
  std::uint32_t data_plane_streak(const PeerId& helper) {
    const auto* streak = state_->mailbox.data_plane_failure_streaks.find(helper);
    return streak == nullptr ? 0 : *streak;
  }
};

// The first success sets the newest generation to 5, against which the later failures are
// measured: 3 is stale, 6 and 7 are newer. Reordering the steps changes the expected streaks.
TEST_F(MailboxHttpsJobsTest, AnAcceptedPutRenewsTheLeaseAndFailuresCountOncePerToken) {
  const PeerId helper = test_peer(1);
  apply(accepted(helper, 5));
  ASSERT_TRUE(state_->mailbox.https_lease.has_value());
  EXPECT_EQ(state_->mailbox.https_lease->host, helper);
  // Exact equality works because the virtual clock does not move between apply and this check.
  EXPECT_EQ(state_->mailbox.https_lease->expires, clock_.monotonic_now() + 90s);

  // Steps in order: the job, then the host's target and data-plane streaks after it.
  struct Step {
    std::string name;
    MailboxHttpsJobDone done;
    std::uint32_t target;
    std::uint32_t data_plane;
    bool lease_held;
  };
  std::vector<Step> steps;
  steps.push_back({"refused by the local queue: the host was not asked",
                   failed(helper, std::nullopt, 7), 0, 0, true});
  steps.push_back({"older than the newest success: only the data plane counts",
                   failed(helper, 3, 7), 0, 1, true});
  // Generation 6 is above 5, so the target streak goes from 0 to 1. The data-plane streak goes
  // from 1 to 2, which parks the host, and a parked host loses its lease.
  steps.push_back(
      {"a newer failure counts, and parks the data plane", failed(helper, 6, 8), 1, 2, false});
  // Generation 7 is new, so only the repeated token 8 keeps the target streak at 1. The data-plane
  // streak has no such filter and reaches 3.
  steps.push_back({"the same token again counts once", failed(helper, 7, 8), 1, 3, false});
  steps.push_back({"a success forgets both streaks", accepted(helper, 9), 0, 0, true});
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    apply(std::move(step.done));
    EXPECT_EQ(target_streak(helper), step.target);
    EXPECT_EQ(data_plane_streak(helper), step.data_plane);
    EXPECT_EQ(state_->mailbox.https_lease.has_value(), step.lease_held);
  }
}

TEST_F(MailboxHttpsJobsTest, ARefusedPutDoesNotTakeTheLease) {
  const PeerId helper = test_peer(2);
  // A refusal is still a decoded response, so outcome holds a value. The lease must therefore
  // depend on the accepted flag and not merely on the exchange having worked.
  auto refused = accepted(helper, 1);
  refused.outcome = records::WebRtcMailboxResponse{records::MailboxPutAck{false, "full"}};
  apply(std::move(refused));
  EXPECT_FALSE(state_->mailbox.https_lease.has_value());
}

// A deposit towards a host whose addresses hold no HTTPS endpoint: the job reports back as a
// node command and the waiting depositor sees its slot closed, so its row stays queued.
TEST_F(MailboxHttpsJobsTest, AFailedDepositComesBackAsACommandAndClosesTheReply) {
  const PeerId helper = test_peer(3);
  auto [sender, slot] = core::make_reply_slot<core::Result<MailboxDepositAck>>();
  records::MailboxPut put;
  put.recipient_peer_id = test_peer(4).to_string();
  const std::uint64_t token = draw_mailbox_failure_token(*state_);
  enqueue_https_mailbox_request(
      *ctx_, HttpsMailboxRoute{helper, testing::mas({"/ip4/192.0.2.1/tcp/4443/wss"})},
      records::WebRtcMailboxRequest{std::move(put)}, token, std::move(sender), 900,
      MailboxMode::OfflineStoreAndForward);
  auto command = command_receiver_->recv_for(30s);
  ASSERT_TRUE(command.has_value());
  // done points into command, so command must stay alive while it is read. The fields are checked
  // before the move further down empties them.
  auto* done = std::get_if<MailboxHttpsJobDone>(&*command);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->helper, helper);
  EXPECT_EQ(done->failure_token, token);
  EXPECT_TRUE(done->data_plane);
  // A generation shows that the job entered the queue and failed there, unlike one refused on
  // submission.
  EXPECT_TRUE(done->generation.has_value());
  ASSERT_FALSE(done->outcome.has_value());
  EXPECT_EQ(done->outcome.error().kind(), core::AppErrorKind::PeerNotReachable);
  auto answer = slot.wait_for(30s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::ReplyError::SenderDropped);

  // The streak changes only when the command is applied; the worker's report alone leaves node
  // state as it was.
  apply(std::move(*done));
  EXPECT_EQ(target_streak(helper), 1u);
}

// An empty address list ends the request before the pool is even created, and no command follows,
// so the host cannot be charged with a failure. Dropping the sender is the only signal the
// depositor gets.
TEST_F(MailboxHttpsJobsTest, NoEndpointsQueuesNothing) {
  auto [sender, slot] = core::make_reply_slot<core::Result<MailboxDepositAck>>();
  enqueue_https_mailbox_request(*ctx_, HttpsMailboxRoute{test_peer(5), {}},
                                records::WebRtcMailboxRequest{records::MailboxGet{}}, 1,
                                std::move(sender), 0, MailboxMode::HttpsTransit);
  EXPECT_EQ(slot.wait_for(30s).error(), core::ReplyError::SenderDropped);
  EXPECT_EQ(ctx_->mailbox_https_workers, nullptr);
  EXPECT_FALSE(command_receiver_->try_recv().has_value());
}

}  // namespace
}  // namespace halvo::p2p
