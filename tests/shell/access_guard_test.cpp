#include "shell/loopback/access_guard.h"

#include <gtest/gtest.h>

namespace halvo::shell {
namespace {

TEST(AccessGuardTest, HostAndOriginMustNameOurLoopbackPort) {
  struct Row {
    std::string_view value;
    bool host_ok;
    bool origin_ok;
  };
  const Row rows[] = {
      {"127.0.0.1:4100", true, false},
      {"localhost:4100", true, false},
      {"LocalHost:4100", true, false},
      {"http://127.0.0.1:4100", false, true},
      {"http://localhost:4100", false, true},
      {"HTTP://localhost:4100", false, true},
      {"127.0.0.1:41000", false, false},
      {"127.0.0.1:410", false, false},
      {"127.0.0.1", false, false},
      {"evil.example:4100", false, false},
      {"127.0.0.1.evil.example:4100", false, false},
      {"localhost.:4100", false, false},
      {"[::1]:4100", false, false},
      {"http://127.0.0.1:4101", false, false},
      {"https://127.0.0.1:4100", false, false},
      {"http://evil.example:4100", false, false},
      {"null", false, false},
      {"", false, false},
      {"http://", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(host_allowed(row.value, 4100), row.host_ok) << row.value;
    EXPECT_EQ(origin_allowed(row.value, 4100), row.origin_ok) << row.value;
  }
}

TEST(AccessGuardTest, TokensAreRandomAndCompareExactly) {
  std::string a = new_access_token();
  std::string b = new_access_token();
  EXPECT_EQ(a.size(), 43u);  // 32 bytes, base64url without padding
  EXPECT_NE(a, b);
  EXPECT_TRUE(token_equals(a, a));
  EXPECT_FALSE(token_equals(b, a));
  std::string flipped = a;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(token_equals(flipped, a));
  EXPECT_FALSE(token_equals(a.substr(0, 42), a));
  EXPECT_FALSE(token_equals(a + "x", a));
  EXPECT_FALSE(token_equals("", ""));  // an empty expected token never matches
}

TEST(AccessGuardTest, QueryValuesAreFoundByExactName) {
  EXPECT_EQ(query_param("/?t=abc", "t"), "abc");
  EXPECT_EQ(query_param("/x?a=1&t=abc&b=2", "t"), "abc");
  EXPECT_EQ(query_param("/x?at=1&t=", "t"), "");
  EXPECT_EQ(query_param("/x?at=1", "t"), std::nullopt);
  EXPECT_EQ(query_param("/x", "t"), std::nullopt);
}

TEST(AccessGuardTest, StrippingTheTokenKeepsTheRestOfTheQuery) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"/a/b?t=1", "/a/b"},
      {"/a/b?purpose=poster&t=1", "/a/b?purpose=poster"},
      {"/a/b?t=1&purpose=poster", "/a/b?purpose=poster"},
      {"/a/b?x=1&t=2&y=3", "/a/b?x=1&y=3"},
      {"/a/b", "/a/b"},
      {"/a/b?tt=1", "/a/b?tt=1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(strip_query_param(row.in, "t"), row.out) << row.in;
  }
}

}  // namespace
}  // namespace halvo::shell
