/*
 * Checks which source decides the data folder, when the folder option counts as lacking its value,
 * and how a start at login passes the folder on. The fixture fills DataDirInputs by hand, so the
 * real environment and home folder play no part. Only the working folder is real, a new temporary
 * one, because a .halvo-data folder inside it changes the result. The later suites work on plain
 * argument lists and need no files.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace halvo::app {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the folders of this fixture's tests apart, and remove_all clears what
    // an earlier run left behind.
    root_ = fs::temp_directory_path() /
            ("halvo-data-dir-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts a program name first, as in a real argument list, so the rows hold only what follows it.
  // The XDG and environment values stay as DataDirInputs sets them until a test assigns them.
  DataDirInputs inputs(std::vector<std::string> args) const {
    DataDirInputs in;
    in.args = std::move(args);
    in.args.insert(in.args.begin(), "/usr/bin/halvo");
    in.home = "/home/user";
    in.cwd = root_ / "cwd";
    return in;
  }

  fs::path root_;
};

TEST_F(DataDirTest, FirstMatchingSourceWins) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    // No value means the variable is unset, which differs from an empty one: with "" the
    // environment still wins and the result is an empty path.
    std::optional<std::string> env;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // Quotes are stripped only from the joined form: --halvo-data-dir="/my data" gives /my data,
  // while a separate "/q" keeps its quotes. The cwd folder holds no .halvo-data here, so rows
  // without a usable option or XDG value end at the home folder.
  const std::vector<Row> rows = {
      {"environment beats argument", {"--halvo-data-dir", "/arg"}, "/env", {}, "/env"},
      {"empty environment value is used", {"--halvo-data-dir", "/arg"}, "", {}, ""},
      {"invalid UTF-8 environment is ignored",
       {"--halvo-data-dir", "/arg"},
       "\xff\xfe",
       {},
       "/arg"},
      {"separate value unchanged", {"--halvo-data-dir", "\"/q\""}, {}, {}, "\"/q\""},
      {"joined value loses its quotes", {"--halvo-data-dir=\"/my data\""}, {}, {}, "/my data"},
      {"joined value without quotes", {"--halvo-data-dir=/plain"}, {}, {}, "/plain"},
      {"first option wins", {"--halvo-data-dir=/one", "--halvo-data-dir", "/two"}, {}, {}, "/one"},
      {"option as last argument falls through",
       {"--halvo-data-dir"},
       {},
       {},
       "/home/user/.local/share/app.halvo.messenger"},
      {"joined option with an empty value", {"--halvo-data-dir="}, {}, {}, ""},
      {"joined option with only quotes", {"--halvo-data-dir=\"\""}, {}, {}, ""},
      {"prefix without =",
       {"--halvo-data-directory=/x"},
       {},
       {},
       "/home/user/.local/share/app.halvo.messenger"},
      {"XDG data home", {}, {}, "/xdg", "/xdg/app.halvo.messenger"},
      {"relative XDG data home is ignored",
       {},
       {},
       "rel",
       "/home/user/.local/share/app.halvo.messenger"},
      {"autostart without argument",
       {"--halvo-autostart"},
       {},
       {},
       "/home/user/.local/share/app.halvo.messenger"},
  };
  for (const Row& row : rows) {
    DataDirInputs in = inputs(row.args);
    in.env_data_dir = row.env;
    in.xdg_data_home = row.xdg;
    EXPECT_EQ(resolve_data_dir(in), row.expected) << row.name;
  }
}

TEST_F(DataDirTest, ExistingLocalFolderIsUsedAndLastResortsApply) {
  DataDirInputs in = inputs({"--halvo-autostart"});
  fs::create_directories(root_ / "cwd" / ".halvo-data");
  EXPECT_EQ(resolve_data_dir(in), root_ / "cwd" / ".halvo-data");

  DataDirInputs homeless = inputs({});
  homeless.home.reset();
  // With the folder removed and no home, the same path is still the answer, so this last resort
  // does not require the folder to exist. Without a working folder it becomes relative to ".".
  fs::remove_all(root_ / "cwd" / ".halvo-data");
  EXPECT_EQ(resolve_data_dir(homeless), root_ / "cwd" / ".halvo-data");
  homeless.cwd.reset();
  EXPECT_EQ(resolve_data_dir(homeless), fs::path(".") / ".halvo-data");
}

// Only the first data folder option counts, as in resolve_data_dir; it lacks its value when it is
// last or names an empty folder.
TEST(DataDirOptionTest, AnOptionWithoutAFolderIsTold) {
  struct Row {
    std::vector<std::string> args;
    bool lacks_value;
  };
  // In the row with two options the first has its value, so the bare second one does not count.
  const Row rows[] = {
      {{"halvo"}, false},
      {{"halvo", "--halvo-data-dir", "/data"}, false},
      {{"halvo", "--halvo-data-dir=/data"}, false},
      {{"halvo", "--halvo-data-dir=\"/data\""}, false},
      {{"halvo", "--halvo-data-dir"}, true},
      {{"halvo", "--halvo-serve", "--halvo-data-dir"}, true},
      {{"halvo", "--halvo-data-dir", ""}, true},
      {{"halvo", "--halvo-data-dir="}, true},
      {{"halvo", "--halvo-data-dir=\"\""}, true},
      {{"halvo", "--halvo-data-dir=/data", "--halvo-data-dir"}, false},
      {{"halvo", "--halvo-data-dirs"}, false},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& arg : row.args)
      shown += " [" + arg + "]";
    EXPECT_EQ(data_dir_option_lacks_value(row.args), row.lacks_value) << shown;
  }
}

// The folder is passed in the joined, quoted form, whose quotes resolve_data_dir strips again, so
// a path with spaces survives the trip.
TEST(AutostartTest, LaunchArgumentsQuoteTheBaseFolder) {
  EXPECT_EQ(
      autostart_launch_args("/home/u/.local/share/app.halvo.messenger"),
      (std::vector<std::string>{"--halvo-autostart",
                                "--halvo-data-dir=\"/home/u/.local/share/app.halvo.messenger\""}));
  std::vector<std::string> args = {"halvo", "--halvo-autostart"};
  EXPECT_TRUE(is_autostart_launch(args));
  // Neither an added value nor another letter case counts as the autostart option.
  std::vector<std::string> near = {"halvo", "--halvo-autostart=1", "--HALVO-AUTOSTART"};
  EXPECT_FALSE(is_autostart_launch(near));
}

}  // namespace
}  // namespace halvo::app
