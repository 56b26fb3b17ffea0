// UUIDs: the written form of random v4 ids and the four text forms the reader accepts.
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace halvo::core {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsInEitherCaseToTheSameValue) {
  constexpr std::string_view kForms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247BB680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (std::string_view form : kForms) {
    auto uuid = parse_uuid(form);
    ASSERT_TRUE(uuid.has_value()) << form << ": " << uuid.error();
    EXPECT_EQ(uuid->to_string(), kCanonical) << form;
  }
  EXPECT_EQ(parse_uuid(kCanonical)->bytes[0], 0x67);
  EXPECT_EQ(parse_uuid(kCanonical)->bytes[15], 0xc8);
}

TEST(Uuid, RefusesOtherFormsWithAnExplanation) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  constexpr Row kRows[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid length: expected 32, 36, 38 or 45 "
       "characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ",
       "invalid length: expected 32, 36, 38 or 45 "
       "characters, found 37"},
      {"67g55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit, found 'g' at 2"},
      {"67e5504410b1426f9247bb680e5fe0c-",
       "invalid character: expected a hexadecimal digit, found '-' at 31"},
      {"67e55044-10b1-426f-9247_bb680e5fe0c8",
       "invalid group separator: expected '-', found '_' at 23"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit, found '-' at 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid braces: expected '{' first and '}' last"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid braces: expected '{' first and '}' last"},
      {"{67e55044-10b1-426f-9247-bb680e5f+0c8}",
       "invalid character: expected a hexadecimal digit, found '+' at 33"},
      {"urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid prefix: expected \"urn:uuid:\""},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8xxxx",
       "invalid group separator: expected '-', "
       "found '1' at 17"},
      {"{67e5504410b1426f9247bb680e5fe0c8xxxx}",
       "invalid group separator: expected '-', found "
       "'1' at 9"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
       "invalid character: expected a hexadecimal digit, found byte 0xc3 at 34"},
  };
  for (const Row& row : kRows) {
    auto uuid = parse_uuid(row.text);
    ASSERT_FALSE(uuid.has_value()) << row.text;
    EXPECT_EQ(uuid.error(), row.error) << row.text;
  }
}

TEST(Uuid, TakesExactlySixteenBytes) {
  Bytes sixteen(16, 0xab);
  ASSERT_TRUE(uuid_from_bytes(sixteen).has_value());
  EXPECT_EQ(uuid_from_bytes(sixteen)->to_string(), "abababab-abab-abab-abab-abababababab");
  EXPECT_EQ(uuid_from_bytes(Bytes(15)).error(), "invalid length: expected 16 bytes, found 15");
  EXPECT_EQ(uuid_from_bytes(Bytes(17)).error(), "invalid length: expected 16 bytes, found 17");
}

TEST(Uuid, NewIdsAreDistinctVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = new_uuid_v4();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;                                                    // version
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;  // variant
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), text);
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace halvo::core
