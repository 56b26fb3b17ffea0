// The write-ahead log's checkpoints off the commit path: commits survive a killed writer, the log
// stays bounded however the checkpoints run, and a quiet file gets a full checkpoint.
#include "storage/wal_checkpoint.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using testing::show;
using testing::TempDir;

std::uintmax_t wal_size(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir / "halvo.sqlite3-wal", ec);
  return ec ? 0 : size;
}

// Jobs the checkpointer posts, run when the test says (the blocking pool, made explicit).
struct ManualPool {
  std::mutex mutex;
  std::deque<WalCheckpointer::Job> jobs;
  std::deque<WalCheckpointer::Job> delayed;

  std::shared_ptr<WalCheckpointer> make(const core::Clock& clock) {
    return std::make_shared<WalCheckpointer>(
        [this](WalCheckpointer::Job job) {
          std::lock_guard lock(mutex);
          jobs.push_back(std::move(job));
        },
        [this](std::chrono::steady_clock::duration, WalCheckpointer::Job job) {
          std::lock_guard lock(mutex);
          delayed.push_back(std::move(job));
        },
        clock);
  }
  std::size_t run_jobs() {
    std::deque<WalCheckpointer::Job> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& job : now)
      job();
    return now.size();
  }
};

// Installs a checkpointer for one test and uninstalls it at the end.
struct Installed {
  explicit Installed(std::shared_ptr<WalCheckpointer> c) { install_wal_checkpointer(std::move(c)); }
  ~Installed() { install_wal_checkpointer(nullptr); }
};

TEST(WalCheckpoint, AKilledWriterLosesNoCommittedRow) {
  // The writer reports each commit only after COMMIT returned; whatever it reported must be
  // there when the database is opened again after a SIGKILL at a random point, with the log
  // uncheckpointed or partly checkpointed (the bound is passed in the longer rounds).
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    TempDir tmp;
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      auto storage = open_db(tmp.path());
      if (!storage)
        ::_exit(3);
      const std::string value(600, 'v');
      for (std::uint32_t i = 0;; ++i) {
        if (!storage->set_app_meta(fmt::format("row-{}", i), value))
          ::_exit(4);
        if (::write(progress[1], &i, sizeof i) != sizeof i)
          ::_exit(5);
      }
    }
    ::close(progress[1]);
    const int commits = 50 + static_cast<int>(rng() % 4000);
    std::uint32_t last = 0;
    for (int i = 0; i < commits; ++i)
      ASSERT_EQ(::read(progress[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto reopened = open_db(tmp.path());
    ASSERT_TRUE(reopened) << reopened.error().debug();
    auto rows = reopened->prepare("SELECT COUNT(*) FROM app_meta WHERE key LIKE 'row-%'");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->step());
    EXPECT_GE(*rows->column_int(0), static_cast<std::int64_t>(last) + 1) << "round " << round;
    EXPECT_TRUE(show(reopened->get_app_meta(fmt::format("row-{}", last))).starts_with("vvv"))
        << "round " << round << ": the last reported commit is missing";
  }
}

TEST(WalCheckpoint, TheLogStaysBoundedUnderSustainedCommits) {
  // Without any checkpoint these commits grow the log to about 60 MiB; with the automatic
  // checkpoint off, only the passive checkpoints keep it near its bound, whether a commit runs
  // them itself (no checkpointer) or the checkpointer's pool does.
  struct Case {
    const char* name;
    bool with_checkpointer;
  };
  for (const Case c : {Case{"no checkpointer: the commit checkpoints", false},
                       Case{"the pool checkpoints", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    core::ManualClock clock;
    ManualPool pool;
    auto checkpointer = pool.make(clock);
    std::optional<Installed> installed;
    if (c.with_checkpointer)
      installed.emplace(checkpointer);
    auto storage = open_db(tmp.path());
    ASSERT_TRUE(storage);
    const std::string value(1500, 'x');
    const auto commits_before = storage->commit_count();  // the first open's migrations
    std::uintmax_t largest = 0;
    for (int i = 0; i < 8000; ++i) {
      ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i % 3000), value));
      pool.run_jobs();
      largest = std::max(largest, wal_size(tmp.path()));
    }
    EXPECT_LE(largest, static_cast<std::uintmax_t>(kWalSizeLimitBytes)) << "the log grew unbounded";
    if (c.with_checkpointer) {
      EXPECT_GE(checkpointer->passive_runs(), 2u);
      EXPECT_EQ(storage->commit_count() - commits_before, 8000u);
    }
  }
}

TEST(WalCheckpoint, AQuietFileGetsAFullCheckpointThatEmptiesTheLog) {
  TempDir tmp;
  core::ManualClock clock;
  ManualPool pool;
  auto checkpointer = pool.make(clock);
  Installed installed(checkpointer);
  auto storage = open_db(tmp.path());
  ASSERT_TRUE(storage);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i), "value"));
  ASSERT_GT(wal_size(tmp.path()), 0u);
  ASSERT_EQ(pool.delayed.size(), 1u) << "the first commit arms one idle check";

  // Not quiet long enough yet: nothing runs, the check is armed again.
  clock.advance(kIdleCheckpointDelay - std::chrono::seconds(1));
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 0u);
  EXPECT_GT(wal_size(tmp.path()), 0u);
  EXPECT_EQ(pool.delayed.size(), 2u);

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  EXPECT_EQ(wal_size(tmp.path()), 0u) << "the full checkpoint truncates the log";
  EXPECT_EQ(pool.delayed.size(), 2u) << "nothing written since: not armed again";
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 0u);

  // A later commit marks the file again; the rows are all there on a fresh connection.
  ASSERT_TRUE(storage->set_app_meta("after", "value"));
  EXPECT_EQ(pool.delayed.size(), 3u);
  clock.advance(kIdleCheckpointDelay);
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  auto other = open_db(tmp.path());
  ASSERT_TRUE(other);
  EXPECT_EQ(show(other->get_app_meta("k19")), "value");
  EXPECT_EQ(show(other->get_app_meta("after")), "value");
}

TEST(WalCheckpoint, FullCheckpointOfAMissingProfileIsNoError) {
  TempDir tmp;
  EXPECT_TRUE(checkpoint_full(tmp.path() / "never-made"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never-made"));
}

}  // namespace
}  // namespace halvo::storage
