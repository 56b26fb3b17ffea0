/*
 * Checks how the public description of a node is cleaned and when it is refused. The tests go from
 * the inside out: first the normalizing of one text, then the same with length bounds, then
 * sanitize_public_meta over a whole record. Cleaning comes before judging, so lengths and
 * forbidden patterns apply to the text that would be shown, not to the bytes received. A refusal
 * yields an empty optional for the whole record, never a partly cleaned one.
 */
#include "records/public_meta_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvo::records {
namespace {

// The defaults form a description that passes, so a case can spoil one member and know what caused
// the refusal. The three empty optionals are url, order and cluster, in that order.
PublicNodeMeta meta(std::string name, std::string title = "Title", std::string info = "") {
  return PublicNodeMeta{std::move(name), std::move(title), std::move(info),
                        std::nullopt,    std::nullopt,     std::nullopt};
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += unit;
  }
  return out;
}

struct TextCase {
  const char* label;
  std::string input;
  std::optional<std::string> cleaned;  // absent: refused
};

// What one member becomes: hostile characters removed, compatibility forms folded.
TEST(PublicMetaText, NormalizesAndStripsHostileCharacters) {
  // Hostile characters are removed without leaving a space, which is why "left\nright" becomes
  // "leftright". Removal also has to come before composition: in the zero-width space row the
  // accent can join its letter only once the separator is gone. Ill-formed UTF-8 is refused, not
  // repaired.
  const TextCase cases[] = {
      {"right-to-left override removed", "abc\u202Edef", "abcdef"},
      {"isolates removed", "\u2067evil\u2069 name", "evil name"},
      {"marks removed", "a\u200Fb\u200Ec\u061Cd", "abcd"},
      {"zero-width characters removed", "a\u200Bb\u200Cc\u200Dd\u2060e\uFEFFf", "abcdef"},
      {"line feed joins the words", "left\nright", "leftright"},
      {"C1 control and DEL removed",
       "a\u0085b\x7F"
       "c",
       "abc"},
      {"fullwidth letters folded", "\uFF28\uFF41\uFF4C", "Hal"},
      {"ligature folded", "\uFB01ne", "fine"},
      {"decomposed accent composed", "e\u0301", "\u00E9"},
      {"accent kept apart by a zero-width space composes", "e\u200B\u0301", "\u00E9"},
      {"unicode white space trimmed", "\u3000 name\u00A0", "name"},
      {"ill-formed UTF-8 refused", std::string("ab\xC3", 3), std::nullopt},
      {"overlong slash refused", std::string("\xC0\xAF", 2), std::nullopt},
      {"surrogate bytes refused", std::string("\xED\xA0\x80", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_trimmed_text(c.input), c.cleaned) << c.label;
  }
}

TEST(PublicMetaText, BoundsCountScalarValuesAfterCleaning) {
  // The 48 decomposed letters are 96 scalar values on input and 48 after composition, so they fit.
  // The flood composes just its first accent with the "a" and keeps 299 more, 300 values in all,
  // which is far over the bound.
  const TextCase cases[] = {
      {"48 letters", repeat("a", 48), repeat("a", 48)},
      {"49 letters", repeat("a", 49), std::nullopt},
      {"48 accented letters written decomposed", repeat("e\u0301", 48), repeat("\u00E9", 48)},
      {"a combining flood", "a" + repeat("\u0301", 300), std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"only zero-width and bidi characters", "\u200B\u202E\u2066", std::nullopt},
      {"invisible padding does not count", repeat("\u200B", 500) + "x", "x"},
  };
  for (const auto& c : cases) {
    // The lower bound of 1 is what refuses texts that are empty once cleaned.
    EXPECT_EQ(normalize_text_bounded(c.input, 1, kMetaNameMax), c.cleaned) << c.label;
  }
}

struct MetaCase {
  const char* label;
  PublicNodeMeta input;
  bool accepted;
};

PublicNodeMeta with_url(std::string url) {
  auto m = meta("Node");
  m.url = std::move(url);
  return m;
}

PublicNodeMeta with_cluster(std::string cluster) {
  auto m = meta("Node");
  m.cluster = std::move(cluster);
  return m;
}

PublicNodeMeta with_order(std::uint32_t order) {
  auto m = meta("Node");
  m.order = order;
  return m;
}

TEST(PublicMetaText, AcceptsOrRefusesTheWholeDescription) {
  // The script rows split by a zero-width space, line feed or override are harmless-looking as
  // typed but join into "javascript:" when cleaned, so the pattern search must run on cleaned
  // text. The 257-byte address is 14 bytes of prefix plus 243 letters.
  const MetaCase cases[] = {
      {"plain", meta("Node", "A helper", ""), true},
      {"empty title", meta("Node", ""), false},
      {"title of 81 characters", meta("Node", repeat("t", 81)), false},
      {"info of 241 characters", meta("Node", "T", repeat("i", 241)), false},
      {"an over-long info refuses the good name too", meta("Good", "T", repeat("x", 5000)), false},
      {"https address", with_url("https://example.org/about"), true},
      {"capital scheme", with_url("HTTPS://Example.org"), true},
      {"user part", with_url("https://user@example.org/"), false},
      {"@ after the path starts", with_url("https://example.org/@me"), true},
      {"scheme alone", with_url("http://"), false},
      {"other scheme", with_url("ftp://example.org"), false},
      {"space inside", with_url("https://exa mple.org"), false},
      {"257 bytes", with_url("https://e.org/" + repeat("a", 243)), false},
      {"blank address means none", with_url("  "), true},
      {"64 hex digits in capitals", with_cluster(repeat("AB", 32)), true},
      {"63 hex digits", with_cluster(repeat("a", 63)), false},
      {"not hex", with_cluster(repeat("g", 64)), false},
      {"order 10000", with_order(10000), true},
      {"order 10001", with_order(10001), false},
      {"script address", meta("Node", "T", "see javascript:alert(1)"), false},
      {"script address in fullwidth letters", meta("Node", "T", "\uFF4A\uFF41vascript\uFF1Ax"),
       false},
      {"script address split by a zero-width space", meta("Node", "T", "java\u200Bscript:x"),
       false},
      {"script address split by a line feed", meta("Node", "T", "java\nscript:x"), false},
      {"script address split by an override", meta("Node", "T", "java\u202Escript:x"), false},
      {"capital script tag", meta("Node", "<SCRIPT>", ""), false},
      {"doubled slash in a closing tag", meta("Node", "T", "<//script>"), false},
      {"handler split across name and title", meta("x onerror=", "y", ""), false},
      {"handler with two spaces stays", meta("Node", "T", "on  error="), true},
      {"data address in the link", with_url("https://e.org/?data:x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_public_meta(c.input).has_value(), c.accepted) << c.label;
  }
}

TEST(PublicMetaText, ReturnsTheCleanedValues) {
  // Trimming has to follow removal: the name's leading space is hidden behind an override and
  // would survive a trim done first. The cluster shrinks from 66 characters to 64 and turns to
  // lower case, while the address keeps its capitals.
  PublicNodeMeta in{"\u202E Node\u0007 ",        "Fast\u200B relay", " info ", "HTTPS://E.org/x", 7,
                    " " + repeat("AB", 32) + " "};
  auto out = sanitize_public_meta(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            (PublicNodeMeta{"Node", "Fast relay", "info", "HTTPS://E.org/x", 7, repeat("ab", 32)}));

  // Blank optional members are turned into absent ones, so a reader need not tell an empty address
  // from none.
  in.url = " ";
  in.cluster = "";
  out = sanitize_public_meta(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(out->cluster, std::nullopt);
}

}  // namespace
}  // namespace halvo::records
