/*
 * Checks that window geometry survives being written as JSON text and read back, first as strings
 * in memory and then through a file in a directory. State is looked up by window label, so another
 * label finds nothing, and damaged text yields no geometry at all.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace halvo::shell {
namespace {

TEST(WindowStateTest, FormatAndParseRoundTripOnlyGeometry) {
  WindowGeometry g{1000, 700, -20, 35, true};
  std::string text = format_window_state("main", g);
  EXPECT_EQ(text, R"({"main":{"width":1000,"height":700,"x":-20,"y":35,"maximized":true}})");
  auto back = parse_window_state(text, "main");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1000);
  EXPECT_EQ(back->height, 700);
  EXPECT_EQ(back->x, -20);
  EXPECT_EQ(back->y, 35);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(parse_window_state(text, "other"));
}

TEST(WindowStateTest, DamagedFilesAreIgnoredRatherThanHalfApplied) {
  // The fifth row lacks only the maximized key, and the last is complete but for its outer closing
  // brace. 1000.5 is not a whole number, and 99999999999 does not fit in 32 bits.
  const char* rows[] = {
      "",
      "not json",
      "[]",
      R"({"main":1})",
      R"({"main":{"width":1000,"height":700,"x":0,"y":0}})",
      R"({"main":{"width":"1000","height":700,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":0,"height":700,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":1000,"height":-5,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":1000.5,"height":700,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":99999999999,"height":700,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":1000,"height":700,"x":0,"y":0,"maximized":1}})",
      R"({"main":{"width":1000,"height":700,"x":0,"y":0,"maximized":false})",
  };
  for (const char* row : rows) {
    EXPECT_FALSE(parse_window_state(row, "main")) << row;
  }
}

TEST(WindowStateTest, SaveReplacesTheFileWholeAndLoadReadsIt) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("halvo-window-state-" + std::to_string(::getpid()));
  // Clears what a process with the same id may have left, so the load below finds no state and the
  // first save has to create the directory.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(load_window_state(dir, "main"));
  ASSERT_TRUE(save_window_state(dir, "main", {1200, 800, 10, 20, false}));
  // Every value differs from the first save, so the 930 read back can only come from this one.
  ASSERT_TRUE(save_window_state(dir, "main", {930, 640, 1, 2, true}));
  auto loaded = load_window_state(dir, "main");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 930);
  EXPECT_TRUE(loaded->maximized);
  EXPECT_TRUE(std::filesystem::exists(dir / ".window-state.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".window-state.json.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvo::shell
