// The multi-producer channel and the one-shot reply slot: delivery, closing when the last sender
// goes, dropped senders and timed waits.
#include "core/channel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/reply_slot.h"

namespace halvo::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversEveryValueInPerSenderOrderThenCloses) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 6;
  constexpr int kEach = 5'000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, copy = sender] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(copy.send({p, i}));
    });
  }
  { auto gone = std::move(sender); }  // the original handle goes; the copies keep it open

  std::map<int, int> next;
  int received = 0;
  while (auto value = receiver.recv()) {
    auto [p, i] = *value;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
    ++received;
  }
  for (auto& thread : producers)
    thread.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(receiver.try_recv().error(), ChannelError::Closed);
}

TEST(Channel, ReceiverDrainsBeforeSeeingClosed) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_EQ(receiver.try_recv().error(), ChannelError::Empty);
  EXPECT_EQ(receiver.recv_for(0ms).error(), ChannelError::Empty);
  sender.send("a");
  sender.send("b");
  Sender<std::string> second = sender;
  { auto gone = std::move(sender); }
  second.send("c");
  EXPECT_EQ(receiver.try_recv().value(), "a");  // still open: one sender remains
  { auto gone = std::move(second); }
  EXPECT_EQ(receiver.recv().value(), "b");
  EXPECT_EQ(receiver.recv_for(1h).value(), "c");
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv_for(1h).error(), ChannelError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(sender.is_closed());
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(2));
}

TEST(Channel, ABlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<int>();
  std::thread consumer([&receiver] { EXPECT_EQ(receiver.recv(), std::nullopt); });
  { auto gone = std::move(sender); }
  consumer.join();
}

TEST(ReplySlot, DeliversOneAnswerAcrossThreads) {
  auto [sender, slot] = make_reply_slot<std::string>();
  std::thread worker([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send("done")); });
  EXPECT_EQ(slot.wait().value(), "done");
  worker.join();
  EXPECT_EQ(slot.wait().error(), ReplyError::AlreadyTaken);
}

TEST(ReplySlot, ReportsADroppedSender) {
  {
    auto [sender, slot] = make_reply_slot<int>();
    std::thread worker([s = std::move(sender)] {});
    EXPECT_EQ(slot.wait().error(), ReplyError::SenderDropped);
    worker.join();
  }
  {
    // A sender dropped inside a queued command that nobody ran.
    auto [sender, slot] = make_reply_slot<int>();
    auto [commands, inbox] = make_channel<ReplySender<int>>();
    commands.send(std::move(sender));
    { auto gone = std::move(inbox); }
    EXPECT_EQ(slot.wait_for(1h).error(), ReplyError::SenderDropped);
  }
}

TEST(ReplySlot, TimedWaitExpiresAndCanBeRetried) {
  auto [sender, slot] = make_reply_slot<int>();
  EXPECT_EQ(slot.try_take().error(), ReplyError::TimedOut);
  EXPECT_EQ(slot.wait_for(0ms).error(), ReplyError::TimedOut);
  EXPECT_TRUE(sender.is_wanted());
  EXPECT_TRUE(sender.send(42));
  EXPECT_FALSE(sender.send(43));  // a second answer is refused
  EXPECT_EQ(slot.wait_for(1h).value(), 42);
}

TEST(ReplySlot, SendAfterTheAskerLeftReportsFalse) {
  auto [sender, slot] = make_reply_slot<int>();
  { auto gone = std::move(slot); }
  EXPECT_FALSE(sender.is_wanted());
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace halvo::core
