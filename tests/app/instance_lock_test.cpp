/*
 * Checks that a data folder has one holder at a time, within a process and between processes, and
 * that the lock ends with its holder. Forked children report through an exit status or a pipe.
 */
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace halvo::app {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart. The folder is removed but not created, so acquire has
// to create it, parents included.
fs::path temp_folder(const std::string& name) {
  fs::path path = fs::temp_directory_path() / ("halvo-lock-" + std::to_string(::getpid()) + name);
  fs::remove_all(path);
  return path;
}

TEST(InstanceLockTest, SecondHolderOfTheSameFolderIsRefusedUntilTheFirstGoes) {
  fs::path folder = temp_folder("same");
  fs::path other = temp_folder("other");
  {
    auto first = InstanceLock::acquire(folder / "nested");
    ASSERT_TRUE(first) << first.error().detail();
    auto second = InstanceLock::acquire(folder / "nested");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().detail(), "another Halvo is already running with the data folder " +
                                           (folder / "nested").string());
    EXPECT_TRUE(InstanceLock::acquire(other));  // another folder is independent
  }
  EXPECT_TRUE(InstanceLock::acquire(folder / "nested"));
  fs::remove_all(folder);
  fs::remove_all(other);
}

TEST(InstanceLockTest, AnotherProcessIsRefusedAndTheLockDiesWithItsHolder) {
  fs::path folder = temp_folder("process");
  auto held = InstanceLock::acquire(folder);
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the test program's clean-up. Status 7 means
  // refused, 0 that it got the lock.
  if (child == 0) {
    ::_exit(InstanceLock::acquire(folder) ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A holder that ends without cleaning up (killed) leaves no stale lock behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  { InstanceLock moved = std::move(*held); }
  // The lock was moved into the block above and released there, before the fork, so the child can
  // take it.
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = InstanceLock::acquire(folder);
    char byte = lock ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried the lock; otherwise the parent could get there first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  EXPECT_FALSE(InstanceLock::acquire(folder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  // The waitpid has to come before this, as kill may return while the holder is still alive.
  EXPECT_TRUE(InstanceLock::acquire(folder));
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace halvo::app
