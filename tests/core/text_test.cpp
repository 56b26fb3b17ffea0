// The text kit sits under every reader that judges untrusted bytes (codec strings, decrypted
// fields, stored columns, settings words, SDP lines), so each edge of UTF-8 and of the trims is a
// row here.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvo::core {
namespace {

using namespace std::string_view_literals;

TEST(Utf8Validation, AcceptsWellFormedAndRefusesEveryIllFormedShape) {
  struct Row {
    const char* name;
    std::string_view text;
    bool valid;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ascii with nul", "a\0b"sv, true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x99\x82", true},
      {"cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8", true},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"U+E000", "\xee\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"long ascii then four bytes", "abcdefghijklmnop\xf0\x9f\x99\x82", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong c1", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x82\xaf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"f5 lead", "\xf5\x80\x80\x80", false},
      {"ff", "\xff", false},
      {"truncated two", "\xc3", false},
      {"truncated three", "\xe2\x82", false},
      {"truncated four", "\xf0\x9f\x99", false},
      {"bad second byte", "\xc3\x28", false},
      {"bad third byte", "\xe2\x82\x28", false},
      {"bad fourth byte", "\xf0\x9f\x99\x28", false},
      {"valid then truncated", "a\xc3\xa9\xe2", false},
      {"bad byte after eight ascii", "abcdefgh\xff", false},
      {"bad byte inside a long ascii run", "abcdefg\x80hijklmno", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.name;
  }
}

// Judges `text` through a view that ends right before an ill-formed byte of the same buffer, so
// that a read past the view's end is seen in any build, not only under the address sanitizer.
bool valid_before_a_bad_byte(const std::string& text) {
  const std::string buffer = text + "\xff";
  return is_valid_utf8(std::string_view(buffer).substr(0, text.size()));
}

// The validator skips ASCII in blocks; a sequence anywhere in a long text, at every offset
// against those blocks and right at the text's end, must still be judged, and a text that ends
// on a block's end must not be read past it.
TEST(Utf8Validation, JudgesASequenceAtEveryOffsetOfALongAsciiText) {
  struct Row {
    const char* name;
    std::string_view sequence;
    bool valid;
  };
  const Row rows[] = {
      {"ascii only", "", true},
      {"two bytes", "\xc3\xa9", true},
      {"four bytes", "\xf0\x9f\x99\x82", true},
      {"lone continuation", "\x80", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"truncated three", "\xe2\x82", false},
  };
  for (const Row& row : rows) {
    for (std::size_t at = 0; at <= 80; ++at) {
      std::string text(at, 'a');
      text += row.sequence;
      const std::string tail_less = text;
      text += std::string(80 - at, 'b');
      EXPECT_EQ(valid_before_a_bad_byte(text), row.valid) << row.name << " at " << at;
      EXPECT_EQ(valid_before_a_bad_byte(tail_less), row.valid)
          << row.name << " at the end, at " << at;
    }
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
  constexpr std::string_view kFffd = "\xef\xbf\xbd";
  struct Row {
    const char* name;
    std::string_view in;
    std::string out;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"well-formed kept", "a\xc3\xa9\xf0\x9f\x99\x82", "a\xc3\xa9\xf0\x9f\x99\x82"},
      {"lone continuation", "a\x80z", "a" + std::string(kFffd) + "z"},
      {"truncated three is one subpart", "\xe2\x82z", std::string(kFffd) + "z"},
      {"truncated four is one subpart", "\xf0\x9f\x99", std::string(kFffd)},
      {"overlong c0 then continuation is two", "\xc0\xaf", std::string(kFffd) + std::string(kFffd)},
      {"surrogate is three", "\xed\xa0\x80",
       std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},
      {"bad second byte keeps the ascii", "\xc3(", std::string(kFffd) + "("},
      {"f5 lead", "\xf5", std::string(kFffd)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_utf8_lossy(row.in), row.out) << row.name;
  }
}

TEST(Utf8Append, EncodesEachLengthUpToItsLastCodePoint) {
  struct Row {
    char32_t code_point;
    std::string_view bytes;
  };
  const Row rows[] = {
      {U'\0', "\0"sv},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F642, "\xf0\x9f\x99\x82"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Row& row : rows) {
    std::string out = "x";
    append_utf8(out, row.code_point);
    EXPECT_EQ(out, "x" + std::string(row.bytes)) << static_cast<unsigned>(row.code_point);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(TrimAscii, DropsTheSixAsciiSpacesAtBothEndsOnly) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {" a b ", "a b"},
      {"\tinfo\r\n", "info"},
      {"\va\f", "a"},
      {"a", "a"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NO-BREAK SPACE is not ASCII
      {"\0 a"sv, "\0 a"sv},                        // NUL is no space
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_ascii(row.in), row.out) << row.in;
  }
}

TEST(TrimUnicode, DropsWhiteSpaceCharactersOfEveryLengthAndKeepsEverythingElse) {
  struct Row {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"ascii spaces", " \t\r\n\f\v a \t", "a"},
      {"next line and no-break space",
       "\xc2\x85\xc2\xa0"
       "a\xc2\xa0",
       "a"},
      {"ogham space mark",
       "\xe1\x9a\x80"
       "a\xe1\x9a\x80",
       "a"},
      {"en quad to hair space",
       "\xe2\x80\x80\xe2\x80\x8a"
       "a",
       "a"},
      {"line and paragraph separators", "a\xe2\x80\xa8\xe2\x80\xa9", "a"},
      {"narrow, medium and ideographic spaces",
       "\xe2\x80\xaf\xe2\x81\x9f"
       "a\xe3\x80\x80",
       "a"},
      {"inner space kept",
       "\xe3\x80\x80"
       "a\xe3\x80\x80"
       "b\xe3\x80\x80",
       "a\xe3\x80\x80"
       "b"},
      {"zero width space is not white space",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {"only white space", "\xe3\x80\x80 \xc2\xa0", ""},
      {"invalid bytes stay", "\xff a \xff", "\xff a \xff"},
      {"truncated sequence stays", " a\xe3\x80", "a\xe3\x80"},
      {"overlong space counts as its character",
       "\xc0\xa0"
       "a",
       "a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_unicode(row.in), row.out) << row.name;
  }
}

}  // namespace
}  // namespace halvo::core
