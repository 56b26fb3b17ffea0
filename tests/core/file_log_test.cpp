// The file log: rotation order, a full queue that drops instead of blocking, switching at run
// time, the "file log enabled" notice, status, and failures that switch file logging off.
#include "core/file_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/version.h"

namespace halvo::core {
namespace {

namespace fs = std::filesystem;

// Tests on this fixture run a FileLog of their own against a temporary folder and compare the
// files it leaves. An entry goes from write into a bounded queue, and a writer thread moves it to
// the file, so a test calls wait_idle or lets the FileLog end before it reads. configure_target
// sets folder and switch together, while apply_enabled changes the switch alone. SetUp leaves
// logs_ uncreated, so tests that do not make the folder also prove that the writer does.
class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvo-file-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    logs_ = root_ / "profile" / kLogFolderName;
  }
  void TearDown() override {
    // Runs even when a failed ASSERT has left the test early; a logger still installed would make
    // the next install_logging refuse.
    uninstall_logging_for_test();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A missing file reads as an empty string, just like an empty one, so tests that care about
  // absence must ask fs::exists.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void put(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path log(int number = 0) const {
    return number == 0 ? logs_ / kLogFileName
                       : logs_ / (std::string(kLogFileName) + "." + std::to_string(number));
  }

  fs::path root_;
  fs::path logs_;
};

TEST_F(FileLogTest, RotatesIntoThreeNumberedCopiesNewestFirst) {
  struct Case {
    std::string_view name;
    std::vector<std::string> existing;  // contents of halvo.log, .1, .2, .3 ("" = absent)
    std::vector<std::string> entries;
    // Needs all four strings, since the check indexes 0 to kFileLogKeptCopies; existing may be
    // shorter.
    std::vector<std::string> expected;  // contents afterwards ("" = absent)
  };
  // Rotation size 16 bytes: the size test comes before each write.
  const std::vector<Case> cases = {
      {"all copies present",
       {"", "one\n", "two\n", "three\n"},
       {"aaaaaaaaaaaa\n", "bbbb\n", "cc\n"},
       {"cc\n", "aaaaaaaaaaaa\nbbbb\n", "one\n", "two\n"}},
      {"only the current file",
       {},
       {"aaaaaaaaaaaaaaaa\n", "bb\n"},
       {"bb\n", "aaaaaaaaaaaaaaaa\n", "", ""}},
      {"a large file from an earlier run rotates before the second entry",
       {std::string(40, 'x'), "", "", ""},
       {"first\n", "second\n"},
       {"second\n", std::string(40, 'x') + "first\n", "", ""}},
      {"several rotations drop the oldest",
       {},
       {std::string(16, '1'), std::string(16, '2'), std::string(16, '3'), std::string(16, '4'),
        std::string(16, '5')},
       {std::string(16, '5'), std::string(16, '4'), std::string(16, '3'), std::string(16, '2')}},
  };
  // In the first row "aaaaaaaaaaaa\n" makes 13 bytes, under 16, so "bbbb\n" joins it and makes 18.
  // "cc\n" then finds 18 and rotates first: "two" moves to .3, "one" to .2, and "three" is lost.
  // The last row shows that exactly 16 bytes already rotates.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    for (std::size_t i = 0; i < c.existing.size(); ++i) {
      if (!c.existing[i].empty())
        put(log(static_cast<int>(i)), c.existing[i]);
    }
    {
      FileLog file_log({.queue_capacity = 64, .rotate_bytes = 16});
      file_log.configure_target(logs_, true);
      for (const std::string& entry : c.entries) {
        file_log.write(entry);
        // One entry at a time, so that each size test sees the previous write.
        FileLogTestAccess::wait_idle(file_log);
      }
    }
    for (int i = 0; i <= kFileLogKeptCopies; ++i) {
      if (c.expected[i].empty()) {
        EXPECT_FALSE(fs::exists(log(i))) << log(i);
      } else {
        EXPECT_EQ(read(log(i)), c.expected[i]) << log(i);
      }
    }
  }
}

TEST_F(FileLogTest, AFullQueueDropsEventsWithoutBlockingTheProducer) {
  constexpr std::size_t kCapacity = 4;
  FileLog file_log({.queue_capacity = kCapacity, .rotate_bytes = kFileLogRotateBytes});
  file_log.configure_target(logs_, true);
  {
    // The writer stalls on its first entry; a producer that waited for room would hang here.
    FileLogTestAccess::Stall stall(file_log);
    for (int i = 0; i < 1000; ++i)
      file_log.write("entry " + std::to_string(i) + "\n");
  }
  // Has to stay outside the block above: while the stall lasts, the writer cannot drain the queue.
  FileLogTestAccess::wait_idle(file_log);

  std::istringstream lines(read(log()));
  // Each line is "entry N", and the number starts at offset 6.
  std::vector<int> written;
  for (std::string line; std::getline(lines, line);)
    written.push_back(std::stoi(line.substr(6)));
  // The queue held kCapacity entries; the writer may have taken one more before it stalled.
  ASSERT_GE(written.size(), kCapacity);
  ASSERT_LE(written.size(), kCapacity + 1);
  // What is dropped is the new entry, never one already queued, so the first four numbers must be
  // 0 to 3.
  for (std::size_t i = 0; i < kCapacity; ++i)
    EXPECT_EQ(written[i], static_cast<int>(i));
  // A fifth entry may have any later number. If 0 to 3 fill the queue, 4 to 6 are dropped and the
  // writer then takes 0, entry 7 fits and the file holds 0, 1, 2, 3, 7.
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));

  // Dropping must end once there is room again.
  file_log.write("after\n");
  FileLogTestAccess::wait_idle(file_log);
  EXPECT_NE(read(log()).find("after\n"), std::string::npos);
}

TEST_F(FileLogTest, EventsWhileOffNeverReachTheFile) {
  FileLog file_log({.queue_capacity = 16, .rotate_bytes = kFileLogRotateBytes});
  file_log.write("before configuration\n");
  file_log.apply_enabled(true);
  file_log.write("enabled but unconfigured\n");
  // The second argument overrides the earlier apply_enabled(true), so the next entry is discarded
  // although a folder is now known.
  file_log.configure_target(logs_, false);
  file_log.write("configured but off\n");
  file_log.apply_enabled(true);
  file_log.write("on\n");
  // There is no wait before this switch, yet "on" must still arrive: switching off refuses new
  // entries but keeps those already accepted.
  file_log.apply_enabled(false);
  file_log.write("off again\n");
  FileLogTestAccess::wait_idle(file_log);
  EXPECT_EQ(read(log()), "on\n");
}

TEST_F(FileLogTest, EnablingLogsTheNoticeThroughTheInstalledLogger) {
  FileLog file_log({.queue_capacity = 64, .rotate_bytes = kFileLogRotateBytes});
  LogSettings settings;
  settings.console = nullptr;
  settings.file_log = &file_log;
  // Comes before configure_target because the notice travels through the installed logger. Tests
  // that install none find just their own entries in the file.
  ASSERT_TRUE(install_logging(settings));

  file_log.configure_target(logs_, true);  // notice 1: the first line in the new folder
  file_log.apply_enabled(true);            // already on: no notice
  file_log.apply_enabled(false);
  file_log.apply_enabled(true);            // notice 2
  file_log.configure_target(logs_, true);  // notice 3: every enabling configuration logs it
  log_info(Logger("halvo::core::test"), "colourless", {{"k", "v"}});
  FileLogTestAccess::wait_idle(file_log);

  const std::string text = read(log());
  std::size_t notices = 0;
  // Stepping one past each match keeps find from returning the same position for ever.
  for (std::size_t at = 0; (at = text.find("file log enabled", at)) != std::string::npos; ++at) {
    ++notices;
  }
  EXPECT_EQ(notices, 3u) << text;
  // Without any newline, npos + 1 wraps to 0 and the line is empty, so the check below fails
  // instead of passing on a partial line.
  const std::string first_line = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(first_line.ends_with(
      "  INFO halvo::core::file_log: file log enabled version=" + std::string(kVersion) + "\n"))
      << text;
  EXPECT_NE(text.find("  INFO halvo::core::test: colourless k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  uninstall_logging_for_test();  // before the file log it points at goes away
}

TEST_F(FileLogTest, EventsFromManyThreadsArriveWholeOneLineEach) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  {
    // Room for all 2000 events and the notice even if the writer never gets a turn, so a missing
    // line cannot be blamed on a full queue.
    FileLog file_log({.queue_capacity = kThreads * kEach + 8, .rotate_bytes = kFileLogRotateBytes});
    LogSettings settings;
    settings.console = nullptr;
    settings.file_log = &file_log;
    ASSERT_TRUE(install_logging(settings));
    file_log.configure_target(logs_, false);
    file_log.apply_enabled(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const Logger logger("halvo::core::stress");
        for (int i = 0; i < kEach; ++i) {
          // The newline inside text must come out escaped, or one event would spread over two
          // lines and break the parsing below.
          log_info(logger, "event", {{"thread", t}, {"i", i}, {"text", "a b\nc"}});
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    // No wait_idle follows, so the final count relies on the FileLog writing out its queue when it
    // is destroyed at the end of this block.
    uninstall_logging_for_test();
  }
  std::istringstream lines(read(log()));
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("file log enabled") != std::string::npos)
      continue;
    int t = -1;
    int i = -1;
    const auto at = line.find(" event thread=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, " event thread=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(" text=\"a b\\nc\"")) << line;
    // Expecting 0, 1, 2 and so on per thread catches gaps, repeats and swaps; only the total below
    // catches events missing at the end.
    ASSERT_EQ(i, next[t]++) << line;  // each thread's events in the order it logged them
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(ProcessFileLog, StartsUnconfiguredAndSwitchesAtRunTime) {
  // Nothing in this test binary configures the process-wide file log.
  const bool initially = file_logging_status().enabled;
  EXPECT_EQ(file_logging_status(), (FileLoggingStatus{initially, std::nullopt, 0}));
  apply_file_logging_enabled(!initially);
  EXPECT_EQ(file_logging_status().enabled, !initially);
  // The switch is shared by the whole process, so it goes back to the value found at the start.
  apply_file_logging_enabled(initially);
  EXPECT_EQ(file_logging_status(), (FileLoggingStatus{initially, std::nullopt, 0}));
}

TEST_F(FileLogTest, StatusReportsSwitchFolderAndBytesOfAllFourFiles) {
  FileLog file_log({.queue_capacity = 16, .rotate_bytes = kFileLogRotateBytes});
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{false, std::nullopt, 0}));
  file_log.apply_enabled(true);
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{true, std::nullopt, 0}));

  fs::create_directories(logs_);
  put(log(1), "12345");
  put(log(3), "123");
  put(log(0) += ".4", "not counted");
  file_log.configure_target(logs_, false);
  // 5 bytes in .1 plus 3 in .3 make 8; absent files add nothing, .4 lies outside the kept copies,
  // and the count works while the switch is off.
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{false, logs_, 8}));
  file_log.apply_enabled(true);
  file_log.write("1234567890\n");
  FileLogTestAccess::wait_idle(file_log);
  // The 8 bytes from before plus the 11 of the new entry, newline included.
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{true, logs_, 19}));
}

TEST_F(FileLogTest, AFolderThatCannotBeMadeSwitchesFileLoggingOff) {
  put(root_ / "plain-file", "x");
  FileLog file_log({.queue_capacity = 16, .rotate_bytes = kFileLogRotateBytes});
  // A regular file stands where a parent folder is needed, so creation fails whatever the user's
  // permissions.
  file_log.configure_target(root_ / "plain-file" / kLogFolderName, true);
  // Configuring does not touch the disk visibly: the failure shows only once the writer handles an
  // entry.
  EXPECT_TRUE(file_log.status().enabled);
  file_log.write("lost\n");
  FileLogTestAccess::wait_idle(file_log);
  EXPECT_FALSE(file_log.status().enabled);

  // Pointing it at a usable folder and switching it on again works as before.
  file_log.configure_target(logs_, true);
  file_log.write("kept\n");
  FileLogTestAccess::wait_idle(file_log);
  EXPECT_EQ(read(log()), "kept\n");
}

TEST_F(FileLogTest, APoisonedTargetDropsEventsAndReportsNoFolder) {
  FileLog file_log({.queue_capacity = 16, .rotate_bytes = kFileLogRotateBytes});
  file_log.configure_target(logs_, true);
  file_log.write("before\n");
  FileLogTestAccess::wait_idle(file_log);
  FileLogTestAccess::poison_target(file_log);
  file_log.write("after\n");
  FileLogTestAccess::wait_idle(file_log);
  EXPECT_EQ(read(log()), "before\n");
  // The file still holds its 7 bytes, but without a readable target status gives neither folder
  // nor size. The switch is kept apart from the target and stays on.
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{true, std::nullopt, 0}));
  // Configuring now only changes the switch.
  file_log.configure_target(root_ / "elsewhere", false);
  EXPECT_EQ(file_log.status(), (FileLoggingStatus{false, std::nullopt, 0}));
}

TEST_F(FileLogTest, TheWriterThreadIsNamed) {
  FileLog file_log({.queue_capacity = 16, .rotate_bytes = kFileLogRotateBytes});
  file_log.start_writer();
  file_log.start_writer();  // once only
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux ends comm with a newline and cuts thread names to 15 characters, so a longer
    // kFileLogThreadName could not match here.
    if (read(task.path() / "comm") == std::string(kFileLogThreadName) + "\n")
      found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace halvo::core
