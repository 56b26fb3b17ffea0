#include "app/big_stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace halvo::app {
namespace {

TEST(BigStackThreadTest, RunsOnAnotherThreadWithTheRequestedStackAndJoins) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_thread_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // A task that throws is contained and the call still returns.
  EXPECT_TRUE(run_on_thread_with_stack(kContextStackBytes, [] { throw std::runtime_error("x"); }));
  // An impossible stack size cannot start a thread.
  EXPECT_FALSE(run_on_thread_with_stack(1, [] {}));
}

}  // namespace
}  // namespace halvo::app
