// The forwarding of a live-call mailbox deposit's answer to the call signal's asker, on virtual
// time: what each answer of the host becomes, and the 15 s limit.

#include "p2p/calls/live_call_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "p2p/calls/call_workers.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using AckAnswer = core::Result<records::CallSignalAck>;
using DepositAnswer = core::Result<MailboxDepositAck>;

// Long enough for the forwarding thread to take a step on a loaded machine; a wait that
// should end sooner ends at once.
constexpr auto kRealPatience = 5s;
// Long enough that a thread that should still be waiting would have answered by then.
constexpr auto kQuietSpell = 100ms;

struct Forwarding {
  core::ManualClock clock;
  core::Uuid call_id = core::Uuid::random_v4();
  std::optional<core::ReplySlot<AckAnswer>> asked;
  std::optional<MailboxDepositReply> deposit;

  Forwarding() {
    auto [reply, slot] = core::make_reply_slot<AckAnswer>();
    asked.emplace(std::move(slot));
    deposit = forward_live_call_reply(std::move(reply), call_id, clock);
  }
};

TEST(LiveCallReply, TheHostsAnswerReachesTheAsker) {
  struct Row {
    const char* name;
    std::function<void(MailboxDepositReply&)> host;
    std::optional<core::AppErrorKind> error;  // none: an accepted acknowledgement
  };
  const std::vector<Row> rows = {
      {"the host kept the signal",
       [](MailboxDepositReply& r) {
         (void)r.send(DepositAnswer{MailboxDepositAck{180, 10}});
       },
       std::nullopt},
      {"a failure is passed on unchanged",
       [](MailboxDepositReply& r) {
         (void)r.send(core::fail(core::AppErrorKind::MessageDeliveryFailed));
       },
       core::AppErrorKind::MessageDeliveryFailed},
      {"a refused put drops the reply",
       [](MailboxDepositReply& r) { MailboxDepositReply gone = std::move(r); },
       core::AppErrorKind::PeerNotReachable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Forwarding f;
    ASSERT_TRUE(f.deposit.has_value());
    row.host(*f.deposit);
    // No time passes on the node's clock: the answer does not wait for the limit.
    auto got = f.asked->wait_for(kRealPatience);
    ASSERT_TRUE(got.has_value());
    if (row.error) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), *row.error);
    } else {
      ASSERT_TRUE(got->has_value()) << got->error().message();
      EXPECT_EQ(**got, (records::CallSignalAck{f.call_id, true}));
    }
  }
}

TEST(LiveCallReply, NoAnswerWithinFifteenSecondsIsPeerNotReachable) {
  Forwarding f;
  ASSERT_TRUE(f.deposit.has_value());
  f.clock.advance(kLiveCallReplyWait - 1ms);
  EXPECT_EQ(f.asked->wait_for(kQuietSpell).error(), core::ReplyError::TimedOut);
  f.clock.advance(1ms);
  auto got = f.asked->wait_for(kRealPatience);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind(), core::AppErrorKind::PeerNotReachable);
  // The host's late answer goes nowhere once the forwarding has let its end go, which it does
  // right after answering the asker (on its own thread, so the answer can come first).
  const auto until = std::chrono::steady_clock::now() + kRealPatience;
  while (f.deposit->is_wanted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(f.deposit->send(DepositAnswer{MailboxDepositAck{180, 10}}));
}

TEST(LiveCallReply, TheThreadEndsWhenTheAskerHasGone) {
  Forwarding f;
  ASSERT_TRUE(f.deposit.has_value());
  f.asked.reset();
  // The thread stops waiting and lets its end of the deposit go, so the host's answer has
  // nobody left to reach.
  const auto until = std::chrono::steady_clock::now() + kRealPatience;
  while (f.deposit->is_wanted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(f.deposit->is_wanted());
}

// The forwarding is a job of the kit it is given, not a thread of its own: joining the kit (as
// the node runtime does at stop) waits until the job has answered, and a kit that has stopped
// answers the asker at once.
TEST(LiveCallReply, TheForwardingRunsOnTheGivenKitAndEndsBeforeItsJoin) {
  core::ManualClock clock;
  const auto call_id = core::Uuid::random_v4();
  {
    auto kit = make_call_workers(1, 1);
    auto [reply, slot] = core::make_reply_slot<AckAnswer>();
    auto deposit = forward_live_call_reply(std::move(reply), call_id, clock, kit);
    ASSERT_TRUE(deposit.has_value());
    EXPECT_EQ(slot.wait_for(kQuietSpell).error(), core::ReplyError::TimedOut);
    (void)deposit->send(DepositAnswer{MailboxDepositAck{180, 10}});
    kit->join();
    auto got = slot.wait_for(0ms);
    ASSERT_TRUE(got.has_value()) << "answered before the kit's join returned";
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (records::CallSignalAck{call_id, true}));
  }
  {
    auto kit = make_call_workers(1, 1);
    kit->stop();
    auto [reply, slot] = core::make_reply_slot<AckAnswer>();
    EXPECT_FALSE(forward_live_call_reply(std::move(reply), call_id, clock, kit).has_value());
    auto got = slot.wait_for(0ms);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind(), core::AppErrorKind::Internal);
  }
}

}  // namespace
}  // namespace halvo::p2p
