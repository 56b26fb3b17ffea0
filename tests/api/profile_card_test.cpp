// The own card and avatar through the commands: stored, answered in the own profile, refused
// whole when invalid, and refused while locked.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/main_road_fixture.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::Party;

// A 16 x 16 JPEG.
const std::string kTinyJpeg =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/"
    "2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/"
    "2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/"
    "wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/"
    "8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo"
    "0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t"
    "7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/"
    "8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/"
    "8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJyg"
    "pKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0t"
    "ba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/"
    "9oADAMBAAIRAxEAPwCGyS3sZDb6LDYxyRXIKpomn/"
    "bJfLIJCmaY+Q4AK5K4OR0HIp+"
    "sbGnmXVhamezuRL5WtXzXUqJJj7tlFhoydyHCEgKOmORNexzSRrHqYu44tQtyqpreoRafbu6Yxi2jOyRVJQnBUknsSDS6U"
    "JbiGNdEWeRZ7dojBouk/Z1VuxaW4/eIWzjdGTjbnAPU2fd/19y0+8NrKP8AX4+f9an/2Q==";

std::string avatar_body(const std::string& base64) {
  return boost::json::serialize(boost::json::object{{"jpegBase64", base64}});
}

TEST(OwnProfileCard, TheCardIsStoredNormalisedAndAnsweredInTheOwnProfile) {
  Party alice("Alice", 1);
  const auto empty = alice.ok("get_my_profile");
  EXPECT_EQ(empty.at("profile_extensions").at("links").as_array().size(), 0U);

  const std::string card =
      R"({"profileExtensions":{"about":{"value":"  hello  "},"links":[)"
      R"({"url":"https://example.org","label":" site "},{"url":"","label":null}]}})";
  const auto view = alice.ok("set_my_profile_extensions", card);
  const auto& ext = view.at("profile_extensions");
  EXPECT_EQ(ext.at("about").at("value").as_string(), "hello");
  ASSERT_EQ(ext.at("links").as_array().size(), 1U);
  EXPECT_EQ(ext.at("links").at(0).at("type").as_string(), "website");
  EXPECT_EQ(ext.at("links").at(0).at("label").as_string(), "site");
  EXPECT_EQ(alice.ok("get_my_profile").at("profile_extensions"), ext);

  struct Case {
    const char* what;
    std::string body;
    std::string code;
  };
  const std::vector<Case> refused = {
      {"a javascript link", R"x({"profileExtensions":{"links":[{"url":"javascript:alert(1)"}]}})x",
       "invalid_profile_extensions"},
      {"a bad e-mail", R"({"profileExtensions":{"email":{"value":"nobody"}}})",
       "invalid_profile_extensions"},
  };
  for (const auto& c : refused) {
    const Answer answer = alice.call("set_my_profile_extensions", c.body);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_NE(answer.json.find(c.code), std::string::npos) << c.what << ": " << answer.json;
  }
  EXPECT_EQ(alice.ok("get_my_profile").at("profile_extensions"), ext)
      << "a refused card leaves the stored one";
}

TEST(OwnProfileCard, TheAvatarIsSetClearedAndRefusedWhole) {
  Party alice("Alice", 1);
  EXPECT_FALSE(alice.ok("get_my_profile").as_object().contains("avatar_jpeg_base64"));
  const auto set = alice.ok("set_my_avatar_jpeg", avatar_body("  " + kTinyJpeg + "\n"));
  ASSERT_TRUE(set.as_object().contains("avatar_jpeg_base64"));
  EXPECT_NE(set.at("avatar_jpeg_base64").as_string(), kTinyJpeg) << "stored as the normalised JPEG";
  EXPECT_EQ(alice.ok("get_my_profile").at("avatar_jpeg_base64"), set.at("avatar_jpeg_base64"));

  for (const std::string& bad : {std::string(""), std::string("not base64!"),
                                 std::string("aGVsbG8="), std::string(400000, 'A')}) {
    const Answer answer = alice.call("set_my_avatar_jpeg", avatar_body(bad));
    EXPECT_FALSE(answer.ok) << bad.substr(0, 20);
    EXPECT_NE(answer.json.find("invalid_avatar_image"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(alice.ok("get_my_profile").at("avatar_jpeg_base64"), set.at("avatar_jpeg_base64"))
      << "a refused picture leaves the stored one";

  EXPECT_FALSE(alice.ok("clear_my_avatar").as_object().contains("avatar_jpeg_base64"));
  EXPECT_FALSE(alice.ok("get_my_profile").as_object().contains("avatar_jpeg_base64"));

  alice.ok("lock_profile");
  for (const char* command :
       {"set_my_avatar_jpeg", "clear_my_avatar", "set_my_profile_extensions"}) {
    const Answer answer = alice.call(command, command == std::string("set_my_avatar_jpeg")
                                                  ? avatar_body(kTinyJpeg)
                                                  : R"({"profileExtensions":{}})");
    EXPECT_NE(answer.json.find("profile_locked"), std::string::npos) << command << answer.json;
  }
}

}  // namespace
}  // namespace halvo::api
