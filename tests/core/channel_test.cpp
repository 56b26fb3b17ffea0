// The multi-producer channel and the one-shot reply slot: delivery, closing when the last sender
// goes, dropped senders, timed waits, and the coroutine receive.
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/reply_slot.h"

namespace halvo::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exercises a channel whose lifetime is set by its handles: it closes for the receiver when the
// last sender is destroyed, and for senders when the receiver is. Tests end a handle by moving it
// into a local in a block of its own. Blocking receives run against real threads, while most
// coroutine receives are stepped with poll(), so that each suspension and wake-up can be checked
// in turn. The reply slot tests apply the same ideas to a single answer, adding a notification
// that replaces a blocked wait.
TEST(Channel, DeliversEveryValueInPerSenderOrderThenCloses) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 6;
  constexpr int kEach = 5'000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns its own sender copy, which goes when the thread ends. The receive loop
    // below depends on that: one surviving copy would keep recv() waiting forever.
    producers.emplace_back([p, copy = sender] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(copy.send({p, i}));
    });
  }
  { auto gone = std::move(sender); }  // the original handle goes; the copies keep it open

  // A missing key starts at 0, so the first value from each producer must be 0 and each later one
  // exactly one higher. A lost, repeated or reordered value fails at once.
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
  // Empty means that a sender is still alive and a value may yet come; Closed is reported only
  // when neither is left.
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
  // The hour is never meant to pass: a queued value, or the close below, must end the wait at
  // once.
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
  // Whether this thread is already blocked or has yet to call recv() when the sender goes, it must
  // get nullopt. A lost wake-up would show as a join that never returns.
  std::thread consumer([&receiver] { EXPECT_EQ(receiver.recv(), std::nullopt); });
  { auto gone = std::move(sender); }
  consumer.join();
}

// Awaits values until the channel closes, recording each one.
template <class T>
asio::awaitable<void> collect(Receiver<T>& receiver, std::vector<T>& got, bool& closed) {
  for (;;) {
    std::optional<T> value = co_await receiver.async_recv();
    if (!value) {
      closed = true;
      co_return;
    }
    got.push_back(std::move(*value));
  }
}

TEST(ChannelAsyncRecv, ASuspendedReceiveWakesForEachSendThenForTheClose) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>();
  std::vector<std::string> got;
  bool closed = false;
  sender.send("queued before the wait");
  // Nothing of the coroutine runs until the context is polled. It holds references to the
  // receiver, the vector and the flag, so these must outlive it.
  asio::co_spawn(io, collect(receiver, got, closed), asio::detached);

  io.poll();
  EXPECT_EQ(got, std::vector<std::string>{"queued before the wait"});
  // A stopped context would also make the later polls return without running anything, until it
  // was restarted.
  EXPECT_FALSE(io.stopped());  // the suspended wait holds the context open

  sender.send("b");
  sender.send("c");
  // Two sends came before this poll, so the coroutine must pick up both values even if it was
  // woken just once.
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"queued before the wait", "b", "c"}));
  EXPECT_FALSE(closed);

  Sender<std::string> second = sender;
  { auto gone = std::move(sender); }
  io.poll();
  EXPECT_FALSE(closed) << "one sender remains";
  second.send("d");
  { auto gone = std::move(second); }
  io.poll();
  EXPECT_EQ(got.back(), "d");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(io.stopped());  // nothing waits any more
}

TEST(ChannelAsyncRecv, SendersOnOtherThreadsWakeACoroutineOnAStrand) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::pair<int, int>> got;
  bool closed = false;
  // The strand keeps the coroutine's steps from overlapping although two threads run the context,
  // so the vector needs no lock. It is read here only after both run() calls have returned.
  asio::co_spawn(asio::make_strand(io), collect(receiver, got, closed), asio::detached);
  io.poll();  // suspended before any producer starts

  constexpr int kProducers = 4;
  constexpr int kEach = 2'000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, copy = sender] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(copy.send({p, i}));
    });
  }
  { auto gone = std::move(sender); }
  // Two threads run the context; run() returns only once the receive has seen the close.
  std::thread second_runner([&io] { io.run(); });
  io.run();
  second_runner.join();
  for (auto& thread : producers)
    thread.join();

  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::map<int, int> next;
  for (auto [p, i] : got) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
}

TEST(ChannelAsyncRecv, ACancelledWaitTakesNothingAndLaterValuesStayQueued) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(
      io,
      [&receiver]() -> asio::awaitable<void> {
        std::optional<int> value = co_await receiver.async_recv();
        // Reached only if the wait returns normally; a cancelled one must leave the coroutine by
        // an exception, which goes to the completion handler below.
        ADD_FAILURE() << "the cancelled wait returned " << value.value_or(-1);
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
        ended = error;
        done = true;
      }));
  io.poll();
  ASSERT_FALSE(done);
  // Coroutines started by co_spawn react only to terminal cancellation by default, so a weaker
  // type would not reach the wait.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(done);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancelled wait left no doorbell behind: sending reaches only the queue.
  EXPECT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.try_recv().value(), 7);
}

// Takes the receiver by value, so that it lives in the coroutine's frame and is destroyed with it.
asio::awaitable<void> wait_holding(Receiver<int> receiver) {
  std::optional<int> value = co_await receiver.async_recv();
  ADD_FAILURE() << "the abandoned wait returned " << value.value_or(-1);
}

TEST(ChannelAsyncRecv, AWaitAbandonedByItsContextReleasesTheReceiver) {
  auto [sender, receiver] = make_channel<int>();
  {
    asio::io_context io;
    asio::co_spawn(io, wait_holding(std::move(receiver)), asio::detached);
    io.poll();
    // The receiver still exists inside the suspended frame, so the channel counts as open although
    // the test's own handle was moved from.
    EXPECT_FALSE(sender.is_closed());
  }
  // The coroutine's frame, and the receiver in it, went with the context.
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(1));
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
    // The thread does no work; the sender is destroyed with the lambda that owns it, without
    // having answered.
    std::thread worker([s = std::move(sender)] {});
    EXPECT_EQ(slot.wait().error(), ReplyError::SenderDropped);
    worker.join();
  }
  {
    // A sender dropped inside a queued command that nobody ran.
    auto [sender, slot] = make_reply_slot<int>();
    auto [commands, inbox] = make_channel<ReplySender<int>>();
    // The reply sender now lives in the queue. The commands handle stays alive, so dropping the
    // inbox must itself destroy what is queued, or the asker would wait the full hour.
    commands.send(std::move(sender));
    { auto gone = std::move(inbox); }
    EXPECT_EQ(slot.wait_for(1h).error(), ReplyError::SenderDropped);
  }
}

TEST(ReplySlot, TimedWaitExpiresAndCanBeRetried) {
  auto [sender, slot] = make_reply_slot<int>();
  EXPECT_EQ(slot.try_take().error(), ReplyError::TimedOut);
  EXPECT_EQ(slot.wait_for(0ms).error(), ReplyError::TimedOut);
  // An expired wait doesn't give up the slot: the sender still sees an asker, and the answer sent
  // next can be taken.
  EXPECT_TRUE(sender.is_wanted());
  EXPECT_TRUE(sender.send(42));
  EXPECT_FALSE(sender.send(43));  // a second answer is refused
  EXPECT_EQ(slot.wait_for(1h).value(), 42);
}

// The notification a waiting coroutine leaves instead of a blocked thread: it runs exactly once
// when the answer can be taken (or the sender is gone), never for an asker that left.
TEST(ReplySlot, NotificationRunsOnceWhenTheAnswerCanBeTaken) {
  enum class Then { AnswerBefore, AnswerAfter, DropAfter, LeaveThenAnswer };
  struct Row {
    Then then;
    int runs;
    std::optional<int> taken;  // what the notification finds in the slot
  };
  const Row rows[] = {
      {Then::AnswerBefore, 1, 5},
      {Then::AnswerAfter, 1, 5},
      {Then::DropAfter, 1, std::nullopt},
      {Then::LeaveThenAnswer, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.then));
    auto [sender, slot] = make_reply_slot<int>();
    // Shared and optional so that the notification can reach the slot, while the LeaveThenAnswer
    // row can destroy it first by resetting the optional.
    auto held = std::make_shared<std::optional<ReplySlot<int>>>(std::move(slot));
    // Atomic because the notification may run on the worker thread that answers or drops the
    // sender.
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto taken = std::make_shared<std::optional<int>>();
    auto notify = [held, runs, taken] {
      runs->fetch_add(1);
      if (*held) {
        // Taking the answer from inside the notification checks that it is ready by then, not
        // merely announced. In the DropAfter row this finds no value, so taken stays empty.
        auto answer = (*held)->try_take();
        if (answer)
          *taken = *answer;
      }
    };
    if (row.then == Then::AnswerBefore) {
      EXPECT_TRUE(sender.send(5));
      (*held)->notify_when_done(notify);
    } else {
      (*held)->notify_when_done(notify);
      EXPECT_EQ(runs->load(), 0);
      if (row.then == Then::LeaveThenAnswer) {
        held->reset();
      }
      std::thread worker([s = std::move(sender), answer = row.then != Then::DropAfter]() mutable {
        if (answer)
          (void)s.send(5);
      });
      // Joined before the checks, so the send or the drop is over and the plain optional is no
      // longer being written.
      worker.join();
    }
    EXPECT_EQ(runs->load(), row.runs);
    EXPECT_EQ(*taken, row.taken);
  }
}

TEST(ReplySlot, SendAfterTheAskerLeftReportsFalse) {
  auto [sender, slot] = make_reply_slot<int>();
  { auto gone = std::move(slot); }
  EXPECT_FALSE(sender.is_wanted());
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace halvo::core
