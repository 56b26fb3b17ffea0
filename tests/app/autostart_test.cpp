/*
 * Tests the desktop entry that starts the program at login. Launch arguments are escaped for the
 * entry's Exec line, and the entry file is written, refreshed and removed under a temporary
 * folder. Enabling always writes the entry, while a refresh rewrites it only if it already
 * launches the same data folder.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/data_dir.h"

namespace halvo::app {
namespace {

TEST(DesktopExecArgTest, QuotesAndEscapesAsTheEntryFormatRequires) {
  struct Row {
    std::string_view arg;
    std::string_view exec;
  };
  // Escaping happens in two layers. An argument with special characters is quoted and its quotes,
  // backticks, dollars and backslashes get a backslash; then each backslash is doubled for the
  // entry file. So a$b becomes a\$b and then "a\\$b", and one backslash ends up as four. A percent
  // sign is doubled without needing quotes, and an empty argument needs quotes to exist at all.
  const Row rows[] = {
      {"/usr/bin/halvo", "/usr/bin/halvo"},
      {"--halvo-autostart", "--halvo-autostart"},
      {"--halvo-data-dir=\"/home/u/My Data\"", R"("--halvo-data-dir=\\"/home/u/My Data\\"")"},
      {"/path with space", "\"/path with space\""},
      {"100%", "100%%"},
      {"a$b", R"("a\\$b")"},
      {"back\\slash", R"("back\\\\slash")"},
      {"tick`", R"("tick\\`")"},
      {"", "\"\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(desktop_exec_arg(row.arg), row.exec) << row.arg;
  }
}

TEST(AutostartEntryTest, EnableWritesTheEntryDisableRemovesIt) {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("halvo-autostart-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, which would make the entry
  // look enabled.
  std::filesystem::remove_all(home);
  AutostartEntry entry("/opt/halvo/halvo", autostart_launch_args("/data/base dir"), home);
  EXPECT_EQ(entry.path(), home / "autostart" / "app.halvo.messenger.desktop");
  // The assertion tests that the lookup worked; the value itself is read on the next line.
  ASSERT_TRUE(entry.is_enabled());
  EXPECT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.is_enabled());
  std::ifstream in(entry.path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(
      text.str().find("Exec=/opt/halvo/halvo --halvo-autostart \"--halvo-data-dir=\\\\\"/data/base "
                      "dir\\\\\"\"\n"),
      std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(*entry.is_enabled());
  std::filesystem::remove_all(home);
}

// A start refreshes the entry only when it launches its own data folder: one written by the
// program of another data folder is left as the user set it there, and no entry is made where
// there is none.
TEST(AutostartEntryTest, AStartRefreshesOnlyItsOwnDataFoldersEntry) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                     ("halvo-autostart-refresh-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  // Reads the file anew on every call, so each check sees what the latest step left on disk.
  const auto text = [&] {
    std::ifstream in(home / "autostart" / "app.halvo.messenger.desktop");
    std::stringstream read;
    read << in.rdbuf();
    return read.str();
  };
  const AutostartEntry a("/opt/halvo/halvo", autostart_launch_args("/data/a"), home);
  // False means that nothing was rewritten, which is a success and not an error.
  ASSERT_EQ(a.refresh(), core::Result<bool>(false));
  EXPECT_FALSE(*a.is_enabled()) << "no entry is made by a start";
  ASSERT_TRUE(a.enable());
  const std::string written_by_a = text();

  struct Start {
    const char* what;
    std::string program;
    std::string data_dir;
    bool rewritten;
    std::string exec_starts;
  };
  // The order matters, since all rows work on the entry written by a. The first two must leave it
  // alone, and the last replaces its program path. "/other/data/a" ends in "/data/a", so comparing
  // just the end of the path would wrongly take it for the same folder.
  const Start starts[] = {
      {"another data folder", "/opt/halvo/halvo", "/data/b", false, "Exec=/opt/halvo/halvo "},
      {"a data folder whose name ends like it", "/opt/halvo/halvo", "/other/data/a", false,
       "Exec=/opt/halvo/halvo "},
      {"the same folder from a moved program", "/usr/bin/halvo", "/data/a", true,
       "Exec=/usr/bin/halvo "},
  };
  for (const Start& start : starts) {
    const AutostartEntry entry(start.program, autostart_launch_args(start.data_dir), home);
    auto refreshed = entry.refresh();
    ASSERT_TRUE(refreshed) << start.what;
    EXPECT_EQ(*refreshed, start.rewritten) << start.what;
    EXPECT_NE(text().find(start.exec_starts), std::string::npos) << start.what << ": " << text();
    // The data folder is checked in every row: even the rewritten entry must still launch /data/a.
    EXPECT_NE(text().find(R"(=\\"/data/a\\")"), std::string::npos) << start.what << ": " << text();
  }
  // The user switching the setting in B's program is what points the entry at B.
  const AutostartEntry b("/opt/halvo/halvo", autostart_launch_args("/data/b"), home);
  ASSERT_TRUE(b.enable());
  EXPECT_NE(text(), written_by_a);
  EXPECT_NE(text().find(R"(=\\"/data/b\\")"), std::string::npos) << text();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace halvo::app
