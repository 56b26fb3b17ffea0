// The stop signals: SIGINT and SIGTERM reach the waiter's callback once, off the signal context,
// and a stopped waiter has let go of its callback for good.
#include "app/stop_signal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

namespace halvo::app {
namespace {

class StopSignalTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(install_stop_signal_handlers()); }
};

TEST_P(StopSignalTest, ASignalRunsTheCallbackOnceOnTheWaiterThread) {
  std::promise<std::thread::id> called;
  std::atomic<int> calls{0};
  StopSignalWaiter waiter([&] {
    ++calls;
    called.set_value(std::this_thread::get_id());
  });
  ASSERT_EQ(::raise(GetParam()), 0);
  EXPECT_NE(called.get_future().get(), std::this_thread::get_id());
  waiter.stop();
  EXPECT_EQ(calls, 1);
}

TEST_P(StopSignalTest, AStoppedWaiterLeavesTheSignalToTheNextOne) {
  std::atomic<int> first_calls{0};
  {
    StopSignalWaiter first([&first_calls] { ++first_calls; });
    first.stop();  // what its callback touches could go now
  }
  // The signal comes after the first waiter stopped: only the second may see it.
  ASSERT_EQ(::raise(GetParam()), 0);
  std::promise<void> second_called;
  StopSignalWaiter second([&second_called] { second_called.set_value(); });
  second_called.get_future().wait();
  second.stop();
  EXPECT_EQ(first_calls, 0);
}

TEST(StopSignalWaiterTest, StopWithoutASignalEndsTheWaiterAndIsRepeatable) {
  ASSERT_TRUE(install_stop_signal_handlers());
  std::atomic<int> calls{0};
  StopSignalWaiter waiter([&calls] { ++calls; });
  waiter.stop();
  waiter.stop();
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param == SIGINT ? "Sigint" : "Sigterm";
                         });

}  // namespace
}  // namespace halvo::app
