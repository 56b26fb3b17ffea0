/*
 * Checks the JSON reader and writer of a profile card against each other and against literal text.
 * Cards go out through profile_extensions_json and come back through
 * parse_profile_extensions_json, which yields either a card or an error whose text the tests
 * search. The writer's member order and spacing are pinned exactly, while the reader is held to a
 * looser grammar: members may be missing, unknown, or given by position in an array.
 */
#include "records/profile_extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::records {
namespace {

TEST(ProfileExtensions, TheEmptyCardReadsFromEveryEmptyFormAndWritesItsFixedText) {
  // An empty array works because a struct may also be read as a sequence, with missing trailing
  // members taking their defaults. The unknown member holds nested values, so skipping it has to
  // consume a whole subtree.
  for (const char* text : {"{}", "[]", "  {}  ", R"({"unknown":[1,{"x":null}]})"}) {
    auto card = parse_profile_extensions_json(text);
    ASSERT_TRUE(card) << text << ": " << card.error().text();
    EXPECT_EQ(*card, ProfileExtensions{}) << text;
  }
  EXPECT_EQ(profile_extensions_json(ProfileExtensions{}),
            R"({"about":{"value":"","visibility":"contacts"},)"
            R"("status":{"value":"","visibility":"contacts"},)"
            R"("mood":{"value":"","visibility":"contacts"},)"
            R"("email":{"value":"","visibility":"contacts"},)"
            R"("phone":{"value":"","visibility":"contacts"},"links":[]})");
}

TEST(ProfileExtensions, AFullCardRoundTripsWithANullLabel) {
  ProfileExtensions card;
  card.about = {"Hello", "favorites_only"};
  card.links = {{"website", std::nullopt, "https://example.org", "contacts"},
                {"telegram", "me", "tg://resolve?domain=me", "favorites_only"}};
  // An absent label is written as null, not left out, and the order type, label, url is part of
  // the expected text.
  const std::string text = profile_extensions_json(card);
  EXPECT_NE(text.find(R"({"type":"website","label":null,"url":"https://example.org",)"),
            std::string::npos)
      << text;
  auto back = parse_profile_extensions_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, card);
}

TEST(ProfileExtensions, TheCardTextEscapesOnlyWhatJsonNeeds) {
  ProfileExtensions card;
  // The length of 15 counts bytes after escape processing; the last two form one UTF-8 letter.
  card.about.value = std::string("q\"b\\/\x7f\b\t\n\f\r\x01\x1f\xc3\xa9", 15);
  const std::string text = profile_extensions_json(card);
  EXPECT_NE(text.find(R"("value":"q\"b\\/)"
                      "\x7f"
                      R"(\b\t\n\f\r\u0001\u001f)"
                      "\xc3\xa9"
                      R"(")"),
            std::string::npos)
      << text;
}

TEST(ProfileExtensions, ReaderForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // a part of the error text, for a refusal
  };
  const std::vector<Case> cases = {
      {R"({"about":{"value":"a"}})", true, ""},
      {R"({"about":["a"]})", true, ""},
      {R"({"about":["a","contacts"],"links":[[],["web","l","u","contacts"]]})", true, ""},
      {R"({"links":[{"label":null}]})", true, ""},
      {R"({"about":null})", false, "invalid type: null"},
      {R"({"links":null})", false, "invalid type: null"},
      {R"({"about":{"value":"a","value":"b"}})", false, "duplicate field `value`"},
      {R"({"about":["a","b","c"]})", false, "trailing characters"},
      {R"({"links":[["a","b","c","d","e"]]})", false, "trailing characters"},
      {R"({"links":[{"visibility":null}]})", false, "invalid type: null, expected a string"},
      {R"({"links":[{"url":"a","url":"b"}]})", false, "duplicate field `url`"},
      {R"({"about":{"value":5}})", false, "invalid type"},
      {R"({} x)", false, "trailing characters"},
      {"null", false, "expected struct ProfileExtensions"},
  };
  for (const auto& c : cases) {
    auto card = parse_profile_extensions_json(c.text);
    EXPECT_EQ(card.has_value(), c.ok) << c.text;
    // error() is read only when a refusal was both expected and received; a mismatch has already
    // been reported above.
    if (!card && !c.ok) {
      EXPECT_NE(card.error().text().find(c.error_part), std::string::npos)
          << c.text << ": " << card.error().text();
    }
  }
  auto read =
      parse_profile_extensions_json(R"({"about":["a"],"links":[{"type":"web","url":"u"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->about, (ProfileField{"a", "contacts"}));
  ASSERT_EQ(read->links.size(), 1U);
  EXPECT_EQ(read->links[0], (ProfileLink{"web", std::nullopt, "u", "contacts"}));
}

}  // namespace
}  // namespace halvo::records
