// Guarded and SharedGuarded: exclusive access, and poisoning when an exception escapes a writer.
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace halvo::core {
namespace {

TEST(Guarded, SerialisesWritersFromManyThreads) {
  Guarded<long> counter("counter lock poisoned", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        auto locked = counter.lock();
        ASSERT_TRUE(locked.has_value());
        // A read-modify-write in two steps, which loses updates unless the lock excludes others.
        const long seen = **locked;
        **locked = seen + 1;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(**counter.lock(), 80'000);
}

TEST(Guarded, AnExceptionWhileHeldPoisonsEveryLaterLock) {
  Guarded<std::vector<int>> runtime("runtime lock poisoned");
  EXPECT_THROW(
      {
        auto locked = runtime.lock();
        ASSERT_TRUE(locked.has_value());
        (*locked)->push_back(1);
        throw std::runtime_error("half way");
      },
      std::runtime_error);
  EXPECT_TRUE(runtime.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    auto again = runtime.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), AppError::internal("runtime lock poisoned"));
    EXPECT_EQ(again.error().message(), AppError::internal("runtime lock poisoned").message());
  }
}

TEST(Guarded, ExceptionsThatDoNotLeaveTheLockedScopeDoNotPoison) {
  Guarded<int> value("value lock poisoned", 1);
  {
    auto locked = value.lock();
    ASSERT_TRUE(locked.has_value());
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  // A lock taken and released during another exception's unwinding is not blamed for it.
  try {
    struct TakesLockWhileUnwinding {
      Guarded<int>& guarded;
      ~TakesLockWhileUnwinding() { EXPECT_TRUE(guarded.lock().has_value()); }
    } probe{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  // The lock was released: this would deadlock otherwise.
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(**value.lock(), 1);
}

TEST(SharedGuarded, ReadersShareWritersPoison) {
  SharedGuarded<int> registry("migration registry lock poisoned", 7);
  {
    auto first = registry.read();
    auto second = registry.read();  // a second reader while the first holds the lock
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(**first + **second, 14);
  }
  // An exception through a read lock leaves the value intact and the lock healthy.
  EXPECT_THROW(
      {
        auto reader = registry.read();
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_FALSE(registry.is_poisoned());
  EXPECT_THROW(
      {
        auto writer = registry.write();
        **writer = 8;
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_EQ(registry.read().error(), AppError::internal("migration registry lock poisoned"));
  EXPECT_EQ(registry.write().error(), AppError::internal("migration registry lock poisoned"));
}

}  // namespace
}  // namespace halvo::core
