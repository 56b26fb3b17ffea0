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

}  // namespace
}  // namespace halvo::core
