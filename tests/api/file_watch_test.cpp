// The watched look at a file the kept answers stand for (api/file_watch.h): every change of the
// file or of the way to it, by this process or another, shows at the next look; a look with
// nothing changed makes no stat while the watch stands; a dropped watch and a path through a
// link fall back to the stat.
#include "api/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

std::optional<FileState> stat_now(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileState{
      info.st_dev, info.st_ino, info.st_size,
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
}

// A new file written beside `file` and renamed over it, as the registry's writer does.
void replace_file(const fs::path& file, const std::string& text) {
  const fs::path next = file.string() + ".next";
  write_file(next, text);
  fs::rename(next, file);
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch needs an inotify instance and a temporary folder reached without a link.
    const int probe = ::inotify_init1(IN_CLOEXEC);
    if (probe < 0) {
      GTEST_SKIP() << "no inotify instance here";
    }
    ::close(probe);
    if (fs::canonical(fs::temp_directory_path()) != fs::temp_directory_path()) {
      GTEST_SKIP() << "the temporary folder is reached through a link";
    }
  }
  ~FileWatchTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The look matches a stat made now; a second look with nothing changed matches too and, while
  // the watch stands, makes no stat.
  void expect_seen(const fs::path& file) {
    EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
    const FileWatchCounts before = file_watch_counts();
    const bool stands = file_watch_stands(file.native());
    EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
    const FileWatchCounts after = file_watch_counts();
    EXPECT_EQ(after.stats - before.stats, stands ? 0u : 1u);
  }

  const fs::path root_ =
      fs::temp_directory_path() / ("halvo-file-watch-" + std::to_string(std::random_device()()));
};

TEST_F(FileWatchTest, EveryChangeOfTheFileOrItsWayIsSeenByTheNextLook) {
  const fs::path way = root_ / "data";
  const fs::path folder = way / "profiles" / "p1";
  const fs::path file = folder / "halvo.db";
  fs::create_directories(folder);
  write_file(file, "first");
  struct Step {
    const char* what;
    std::function<void()> change;
    bool watched_after;  // the watch stands once the file was looked at twice
  };
  const std::vector<Step> steps = {
      {"as made", [] {}, true},
      {"written in place, longer", [&] { std::ofstream(file, std::ios::app) << " and more"; },
       true},
      {"its time set, the same size",
       [&] {
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       true},
      {"replaced by a rename over it", [&] { replace_file(file, "replaced"); }, true},
      {"written in place after that rename",
       [&] { std::ofstream(file, std::ios::app) << ", then written"; }, true},
      {"replaced by another process",
       [&] {
         const fs::path next = file.string() + ".other";
         write_file(next, "from another process");
         const pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           _exit(std::rename(next.c_str(), file.c_str()) == 0 ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       true},
      {"deleted", [&] { fs::remove(file); }, true},
      {"made again", [&] { write_file(file, "again"); }, true},
      {"its folder moved away and another put in its place",
       [&] {
         fs::rename(folder, folder.string() + "-old");
         fs::create_directories(folder);
         write_file(file, "in the new folder");
       },
       true},
      {"written in place in that new folder",
       [&] { std::ofstream(file, std::ios::app) << ", written again"; }, true},
      {"a folder on its way moved away and another put in its place",
       [&] {
         fs::rename(way, way.string() + "-old");
         fs::create_directories(folder);
         write_file(file, "in the new way");
       },
       true},
      {"replaced in that new way", [&] { replace_file(file, "replaced in the new way"); }, true},
      {"the file's name renamed away", [&] { fs::rename(file, file.string() + ".gone"); }, true},
      {"a hard link of another file put in its place",
       [&] {
         write_file(folder / "other", "another file");
         fs::create_hard_link(folder / "other", file);
       },
       true},
      {"that file written through its other name",
       [&] { std::ofstream(folder / "other", std::ios::app) << ", written through the other"; },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_seen(file);
    if (fs::exists(file)) {
      EXPECT_EQ(file_watch_stands(file.native()), step.watched_after);
    }
  }
}

// The other files of the file's folder (a database's write-ahead log and its index) are written
// at every commit: their writes leave the file as it was and make no look stat it, while a write
// of the file itself is seen by the next look; a symbolic link put in the file's place is
// stat'ed at every look from then on.
TEST_F(FileWatchTest, WritesOfOtherFilesInTheFolderMakeNoStat) {
  const fs::path folder = root_ / "profiles" / "p1";
  const fs::path file = folder / "halvo.db";
  const fs::path log = folder / "halvo.db-wal";
  fs::create_directories(folder);
  write_file(file, "first");
  write_file(log, "log");
  expect_seen(file);
  ASSERT_TRUE(file_watch_stands(file.native()));
  struct Step {
    const char* what;
    std::function<void()> change;
    bool stat_expected;
  };
  const std::vector<Step> steps = {
      {"the log appended to", [&] { std::ofstream(log, std::ios::app) << " more"; }, false},
      {"the log written in place at its start",
       [&] {
         std::fstream out(log, std::ios::in | std::ios::out);
         out << "LOG";
       },
       false},
      {"the log truncated", [&] { fs::resize_file(log, 1); }, false},
      {"the file itself appended to", [&] { std::ofstream(file, std::ios::app) << " more"; }, true},
      {"the log appended to again", [&] { std::ofstream(log, std::ios::app) << " again"; }, false},
      {"the file truncated", [&] { fs::resize_file(file, 2); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const FileWatchCounts before = file_watch_counts();
    EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
    EXPECT_EQ(file_watch_counts().stats - before.stats, step.stat_expected ? 1u : 0u);
    EXPECT_TRUE(file_watch_stands(file.native()));
  }

  // A link in the file's place: its target's writes are out of the watch's sight.
  write_file(folder / "target", "the link's target");
  const fs::path next = folder / "link-next";
  fs::create_symlink(folder / "target", next);
  fs::rename(next, file);
  EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
  EXPECT_FALSE(file_watch_stands(file.native()));
  std::ofstream(folder / "target", std::ios::app) << ", written";
  expect_seen(file);
}

// A watch the system drops (here removed as it removes one, and then a watched folder deleted)
// makes the next look stat the file, which then shows the change nobody watched; once the file
// is there again it is watched anew.
TEST_F(FileWatchTest, ALostWatchFallsBackToTheStat) {
  const fs::path folder = root_ / "profiles" / "p1";
  const fs::path file = folder / "halvo.db";
  fs::create_directories(folder);
  write_file(file, "first");
  expect_seen(file);
  ASSERT_TRUE(file_watch_stands(file.native()));

  drop_file_watches_for_test();
  replace_file(file, "changed while nothing watched");
  FileWatchCounts before = file_watch_counts();
  EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
  EXPECT_EQ(file_watch_counts().stats - before.stats, 1u);
  EXPECT_TRUE(file_watch_stands(file.native()));  // watched anew
  expect_seen(file);

  // The file's folder deleted: its watch goes with it; every look stats until the file is back.
  fs::remove_all(folder);
  for (int round = 0; round < 3; ++round) {
    before = file_watch_counts();
    EXPECT_EQ(watched_file_state(file.native()), std::nullopt);
    EXPECT_EQ(file_watch_counts().stats - before.stats, 1u);
  }
  fs::create_directories(folder);
  write_file(file, "back");
  EXPECT_EQ(watched_file_state(file.native()), stat_now(file));
  EXPECT_EQ(watched_file_state(file.native()), stat_now(file));  // watched anew here
  EXPECT_TRUE(file_watch_stands(file.native()));
  expect_seen(file);
  replace_file(file, "replaced after it came back");
  expect_seen(file);
}

// A symbolic link on the way can be pointed elsewhere without any watched folder moving: such a
// path is never watched, and every look stats it.
TEST_F(FileWatchTest, APathThroughALinkIsStatedAtEveryLook) {
  fs::create_directories(root_ / "one");
  fs::create_directories(root_ / "two");
  write_file(root_ / "one" / "halvo.db", "one");
  write_file(root_ / "two" / "halvo.db", "two, longer");
  fs::create_directory_symlink(root_ / "one", root_ / "link");
  const fs::path file = root_ / "link" / "halvo.db";
  expect_seen(file);
  EXPECT_FALSE(file_watch_stands(file.native()));
  const fs::path next = root_ / "link-next";
  fs::create_directory_symlink(root_ / "two", next);
  fs::rename(next, root_ / "link");
  expect_seen(file);
  EXPECT_EQ(watched_file_state(file.native()), stat_now(root_ / "two" / "halvo.db"));
  // A path that names a folder twice over ("..") is not watched either.
  const fs::path roundabout = root_ / "one" / ".." / "two" / "halvo.db";
  expect_seen(roundabout);
  EXPECT_FALSE(file_watch_stands(roundabout.native()));
}

}  // namespace
}  // namespace halvo::api
