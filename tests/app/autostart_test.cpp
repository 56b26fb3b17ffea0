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
  std::filesystem::remove_all(home);
  AutostartEntry entry("/opt/halvo/halvo", autostart_launch_args("/data/base dir"), home);
  EXPECT_EQ(entry.path(), home / "autostart" / "app.halvo.messenger.desktop");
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

}  // namespace
}  // namespace halvo::app
