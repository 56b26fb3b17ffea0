// The write-ahead log's checkpoints off the commit path: commits survive a killed writer, the log
// stays bounded however the checkpoints run, and a quiet file gets a full checkpoint.
#include "storage/wal_checkpoint.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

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

// Jobs the checkpointer posts, run in order on a thread of their own (the blocking pool as the
// program has it, one thread wide).
class WorkerPool {
 public:
  WorkerPool() : thread_([this] { run(); }) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  std::shared_ptr<WalCheckpointer> make(const core::Clock& clock) {
    return std::make_shared<WalCheckpointer>(
        [this](WalCheckpointer::Job job) {
          {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
          }
          wake_.notify_one();
        },
        [](std::chrono::steady_clock::duration, WalCheckpointer::Job) {},  // no idle check
        clock);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;  // stopping, all run
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WalCheckpointer::Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The log's pages as the last commit left them.
int log_pages(const std::filesystem::path& dir) {
  return file_log_pages(dir / "halvo.sqlite3").value_or(-1);
}

// A read transaction on a connection of its own, holding the log pages it started with.
class HeldReader {
 public:
  explicit HeldReader(const std::filesystem::path& dir) {
    EXPECT_EQ(sqlite3_open_v2((dir / "halvo.sqlite3").c_str(), &db_, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT COUNT(*) FROM app_meta;", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;
  ~HeldReader() { end(); }
  void end() {
    if (db_ == nullptr)
      return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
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

// A file under a checkpointer whose jobs the test runs, with twenty small commits in its log
// (k0 to k19) and its first idle check armed.
class WalCheckpointQuietFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage) << storage.error().debug();
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i), "value"));
  }

  TempDir tmp;
  core::ManualClock clock;
  ManualPool pool;
  std::shared_ptr<WalCheckpointer> checkpointer = pool.make(clock);
  Installed installed{checkpointer};
  core::Result<Storage> storage = open_db(tmp.path());
};

TEST_F(WalCheckpointQuietFile, AQuietFileGetsAFullCheckpointThatEmptiesTheLog) {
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

TEST(WalCheckpoint, ASustainedWriterKeepsTheLogBoundedWithCheckpointsOnAThread) {
  // The commits do not wait for the checkpoints, so a passive checkpoint on another thread never
  // finds the log still: each one leaves the pages committed while it copied, and without a
  // restart the log only grows (to about 100 MiB in these commits). With restarts the log
  // starts again and again; when the checkpoints' syncs fall behind (a loaded disk), the commit
  // that takes the log to kWriterWaitPages waits for them, so its file never grows much past
  // that. Every commit succeeds (a restart holds the writer back only for as long as SQLite's
  // busy handling waits), and the passes come once per stretch of log, not once per commit.
  struct Case {
    const char* name;
    bool with_reader;  // short read transactions on another thread all the while
  };
  for (const Case c : {Case{"writer alone", false}, Case{"writer beside a polling reader", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      auto created = open_db(tmp.path());
      ASSERT_TRUE(created);
    }
    core::ManualClock clock;
    WorkerPool pool;
    auto checkpointer = pool.make(clock);
    Installed installed(checkpointer);
    auto storage = open_db(tmp.path());
    ASSERT_TRUE(storage);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader;
    if (c.with_reader) {
      reader = std::thread([&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2((tmp.path() / "halvo.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        while (!done.load()) {
          if (sqlite3_exec(db, "SELECT value FROM app_meta WHERE key = 'k7'", nullptr, nullptr,
                           nullptr) == SQLITE_OK)
            reads.fetch_add(1);
        }
        sqlite3_close_v2(db);
      });
    }
    const std::string value(1500, 'x');
    constexpr int kCommits = 12000;
    int failed = 0;
    int restarted = 0;  // times the log fell back under the first bound
    bool above = false;
    std::uintmax_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
      if (!storage->set_app_meta(fmt::format("k{}", i % 3000), value))
        ++failed;
      largest = std::max(largest, wal_size(tmp.path()));
      const int pages = log_pages(tmp.path());
      if (above && pages < kPassiveCheckpointPages)
        ++restarted;
      above = pages >= kPassiveCheckpointPages;
    }
    done = true;
    if (reader.joinable())
      reader.join();
    EXPECT_EQ(failed, 0) << "a commit failed beside the checkpoints";
    EXPECT_GE(restarted, 3) << "the log was not started again under the sustained writer";
    // The log file: a 32-byte header, then frames of a 24-byte header and a 4 KiB page.
    constexpr std::uintmax_t kBound = 32 + (kWriterWaitPages + kCheckpointStepPages) * (24 + 4096);
    EXPECT_LE(largest, kBound) << "the log grew unbounded";
    EXPECT_GE(checkpointer->passive_runs(), 2u);
    EXPECT_LE(checkpointer->passive_runs() * 50, static_cast<std::uint64_t>(kCommits))
        << "passes ran per commit, not per stretch of log";
    if (c.with_reader) {
      EXPECT_GT(reads.load(), 0);
    }
  }
}

TEST(WalCheckpoint, APoolThatFellBehindDoesNotLetTheLogGrowWithoutLimit) {
  // The pool never gets to the queued pass (busy with other work): the commit that takes the
  // log to kWriterWaitPages restarts it itself, and the log starts again from there.
  TempDir tmp;
  core::ManualClock clock;
  ManualPool pool;  // its jobs are never run
  auto checkpointer = pool.make(clock);
  Installed installed(checkpointer);
  auto storage = open_db(tmp.path());
  ASSERT_TRUE(storage);
  const std::string value(1500, 'x');
  std::uintmax_t largest = 0;
  int most_pages = 0;
  for (int i = 0; i < 12000; ++i) {
    ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i % 3000), value));
    largest = std::max(largest, wal_size(tmp.path()));
    most_pages = std::max(most_pages, log_pages(tmp.path()));
  }
  EXPECT_EQ(pool.jobs.size(), 1u) << "one pass queued, never run";
  EXPECT_EQ(checkpointer->passive_runs(), 0u);
  EXPECT_GE(checkpointer->writer_waits(), 2u);
  EXPECT_GE(checkpointer->restart_runs(), 2u);
  EXPECT_LT(most_pages, kWriterWaitPages + 50) << "the log went on past the bound";
  constexpr std::uintmax_t kBound = 32 + (kWriterWaitPages + kCheckpointStepPages) * (24 + 4096);
  EXPECT_LE(largest, kBound) << "the log grew unbounded";
  auto other = open_db(tmp.path());
  ASSERT_TRUE(other);
  EXPECT_EQ(show(other->get_app_meta("k2999")), value);
}

TEST(WalCheckpoint, AReaderHoldingTheLogDoesNotTurnEveryCommitIntoAPass) {
  // No checkpoint can copy past the pages a reader still reads, so the log grows while the
  // reader stays. Each commit finds it past the bound; the passes still come once per step of
  // growth, and once the reader ends the next pass restarts the log.
  TempDir tmp;
  core::ManualClock clock;
  ManualPool pool;
  auto checkpointer = pool.make(clock);
  Installed installed(checkpointer);
  auto storage = open_db(tmp.path());
  ASSERT_TRUE(storage);
  const std::string value(1500, 'x');
  int i = 0;
  auto commit_until = [&](auto stop) {
    for (int n = 0; n < 20000 && !stop(); ++n, ++i) {
      ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i % 500), value));
      pool.run_jobs();
    }
  };
  HeldReader reader(tmp.path());
  commit_until([&] { return log_pages(tmp.path()) >= 3 * kRestartCheckpointPages; });
  const auto passes_held = checkpointer->passive_runs();
  EXPECT_GE(passes_held, 3u);
  // From the first bound to three times the restart bound, one pass per step of growth and one
  // at each of the two bounds below the restart.
  EXPECT_LE(passes_held, 4u + (3 * kRestartCheckpointPages - kPassiveCheckpointPages) /
                                  static_cast<unsigned>(kCheckpointStepPages))
      << "passes ran per commit while the reader held the log";
  EXPECT_EQ(checkpointer->restart_runs(), 0u);

  reader.end();
  const auto restarts_before = checkpointer->restart_runs();
  commit_until([&] { return checkpointer->restart_runs() > restarts_before; });
  ASSERT_TRUE(storage->set_app_meta("after", value));
  EXPECT_LT(log_pages(tmp.path()), kPassiveCheckpointPages)
      << "the log was not restarted once the reader ended";
  EXPECT_EQ(show(storage->get_app_meta("after")), value);
}

TEST_F(WalCheckpointQuietFile, AnIdleCheckpointThatAReaderBlocksIsTriedAgainAtTheNextCheck) {
  ASSERT_EQ(pool.delayed.size(), 1u);

  HeldReader reader(tmp.path());
  clock.advance(kIdleCheckpointDelay);
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  EXPECT_GT(wal_size(tmp.path()), 0u) << "a reader in the log keeps it from being truncated";
  EXPECT_EQ(pool.delayed.size(), 2u) << "the file is checked again";

  reader.end();
  clock.advance(kIdleCheckpointDelay);
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  EXPECT_EQ(wal_size(tmp.path()), 0u);
  EXPECT_EQ(show(storage->get_app_meta("k19")), "value");
}

TEST_F(WalCheckpointQuietFile, ACheckpointWaitsForAReaderThatLeavesWithinItsWait) {
  // The checkpoints that hold the writers back wait for the readers in their way in short
  // steps, up to kCheckpointBusyWait: a reader that ends a few milliseconds into that wait is
  // waited for, and the checkpoint finishes (here the idle one, which truncates the log). The
  // first idle check, with the reader staying, copies the log and gives up; the second has
  // nothing left to copy and only waits for the reader.
  HeldReader reader(tmp.path());
  clock.advance(kIdleCheckpointDelay);
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  ASSERT_GT(wal_size(tmp.path()), 0u);
  ASSERT_EQ(pool.delayed.size(), 2u);

  std::thread leaving([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    reader.end();
  });
  clock.advance(kIdleCheckpointDelay);
  EXPECT_EQ(checkpointer->run_idle(clock.monotonic_now()), 1u);
  leaving.join();
  EXPECT_EQ(wal_size(tmp.path()), 0u) << "the checkpoint gave up before the reader left";
  EXPECT_EQ(pool.delayed.size(), 2u) << "the file was queued for another idle check";
  EXPECT_EQ(show(storage->get_app_meta("k19")), "value");
}

TEST(WalCheckpoint, TheLastCloseOfTheFileEndsItsCheckpoints) {
  // The checkpoint connection lives as long as the file's other connections in this process:
  // once they are closed, the last close checkpoints the log and removes it, and a pass queued
  // before the close neither reopens the file nor makes a new one.
  struct Case {
    const char* name;
    bool run_a_pass_first;  // the checkpoint connection is open at the close
    bool remove_the_files;  // the profile's files are gone when the queued pass runs
  };
  for (const Case c : {Case{"a pass ran, then the close", true, false},
                       Case{"a pass queued at the close", false, false},
                       Case{"a pass queued, the files removed after the close", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    core::ManualClock clock;
    ManualPool pool;
    auto checkpointer = pool.make(clock);
    Installed installed(checkpointer);
    const auto db_file = tmp.path() / "halvo.sqlite3";
    const auto wal_file = tmp.path() / "halvo.sqlite3-wal";
    {
      auto storage = open_db(tmp.path());
      ASSERT_TRUE(storage);
      const std::string value(1500, 'x');
      for (int i = 0; log_pages(tmp.path()) < kPassiveCheckpointPages; ++i)
        ASSERT_TRUE(storage->set_app_meta(fmt::format("k{}", i % 500), value));
      ASSERT_TRUE(storage->set_app_meta("last", "value"));
      if (c.run_a_pass_first) {
        EXPECT_EQ(pool.run_jobs(), 1u);
        EXPECT_GE(checkpointer->passive_runs(), 1u);
      } else {
        EXPECT_EQ(pool.jobs.size(), 1u);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(wal_file)) << "a checkpoint connection outlived the close";
    if (c.remove_the_files)
      std::filesystem::remove(db_file);
    const auto passes = checkpointer->passive_runs();
    pool.run_jobs();
    EXPECT_EQ(checkpointer->passive_runs(), passes) << "a pass ran for a file nobody has open";
    EXPECT_EQ(std::filesystem::exists(db_file), !c.remove_the_files);
    EXPECT_FALSE(std::filesystem::exists(wal_file));
    if (!c.remove_the_files) {
      auto reopened = open_db(tmp.path());
      ASSERT_TRUE(reopened);
      EXPECT_EQ(show(reopened->get_app_meta("last")), "value");
    }
  }
}

TEST(WalCheckpoint, FullCheckpointOfAMissingProfileIsNoError) {
  TempDir tmp;
  EXPECT_TRUE(checkpoint_full(tmp.path() / "never-made"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never-made"));
}

}  // namespace
}  // namespace halvo::storage
