// Debug quoting is what error texts and debug forms show of untrusted text, so every control
// character must come out escaped and nothing else may change.
#include "core/debug_quote.h"

#include <gtest/gtest.h>

namespace halvo::core {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain é ✓", R"("plain é ✓")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(debug_quoted(row.in), row.out);
  }
}

TEST(DebugQuote, NulAsCodeDiffersFromTheShortFormOnlyForNul) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {std::string_view("a\0b", 3), R"("a\u{0}b")"},
      {std::string_view("\0\x01", 2), R"("\u{0}\u{1}")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(debug_quoted(row.in, DebugNul::Code), row.out);
    std::string appended = "x=";
    append_debug_quoted(appended, row.in, DebugNul::Code);
    EXPECT_EQ(appended, "x=" + std::string(row.out));
  }
}

}  // namespace
}  // namespace halvo::core
