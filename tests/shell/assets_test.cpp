#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell/asset_fixture.h"
#include "shell/csp.h"

namespace halvo::shell {
namespace {

using testing::AssetFixture;

class AssetsTest : public ::testing::Test {
 protected:
  AssetsTest() {
    fixture_.add("/index.html", "<style nonce=\"__HALVO_STYLE_NONCE__\"></style>entry")
        .add("/assets/index-abcd1234.js", "console.log(1)")
        .add("/about.html", "<p>about</p>")
        .add("/docs/index.html", "<p>docs</p>")
        .add("/assets/Icon-00000000.png", std::string("\x89PNG\r\n", 6))
        .global_hash("'sha256-AAAA'")
        .page_hash("/index.html", "'sha256-BOOT'");
  }
  AssetFixture fixture_;
};

TEST_F(AssetsTest, LookupFollowsTheSinglePageFallbacks) {
  struct Row {
    std::string_view request;
    std::string_view served;
    bool fallback;
  };
  const Row rows[] = {
      {"", "/index.html", false},
      {"/", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/assets/index-abcd1234.js", "/assets/index-abcd1234.js", false},
      {"/about", "/about.html", false},
      {"/about/", "/about.html", false},
      {"/docs", "/docs/index.html", false},
      {"/docs/", "/docs/index.html", false},
      {"/assets/missing-00000000.js", "/index.html", true},
      {"/ASSETS/index-abcd1234.js", "/index.html", true},
      {"assets/index-abcd1234.js", "/assets/index-abcd1234.js", false},
  };
  const AssetSet& set = fixture_.set();
  for (const Row& row : rows) {
    auto served = serve_asset(set, row.request, [] { return 7; });
    ASSERT_TRUE(served) << row.request;
    EXPECT_EQ(served->path, row.served) << row.request;
    EXPECT_EQ(served->fallback, row.fallback) << row.request;
  }
}

TEST_F(AssetsTest, OnlyHtmlCarriesThePolicyAndBodiesAreDecompressed) {
  const AssetSet& set = fixture_.set();
  auto page = serve_asset(set, "/", [] { return 42; });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, "<style nonce=\"42\"></style>entry");
  ASSERT_TRUE(page->csp);
  EXPECT_NE(page->csp->find("script-src 'self' 'sha256-AAAA' 'sha256-BOOT';"), std::string::npos)
      << *page->csp;
  EXPECT_NE(page->csp->find("style-src 'self' 'unsafe-inline' 'nonce-42'"), std::string::npos);

  auto script = serve_asset(set, "/assets/index-abcd1234.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->csp);

  auto icon = serve_asset(set, "/assets/Icon-00000000.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->body.size(), 6u);
}

TEST_F(AssetsTest, CorruptStreamOrMissingEntryPageFails) {
  AssetFixture corrupt;
  std::vector<std::uint8_t> stored = testing::brotli_compress("hello world, hello world");
  stored.resize(stored.size() / 2);
  corrupt.add_raw("/index.html", stored);
  EXPECT_FALSE(serve_asset(corrupt.set(), "/"));

  AssetFixture no_entry;
  no_entry.add("/assets/a-00000000.js", "x");
  EXPECT_FALSE(serve_asset(no_entry.set(), "/nothing"));
  EXPECT_TRUE(serve_asset(no_entry.set(), "/assets/a-00000000.js"));
}

TEST(BrotliTest, RoundTripsLargeAndEmptyInputs) {
  std::string large;
  for (int i = 0; i < 200000; ++i) {
    large += static_cast<char>('a' + (i * 7919) % 26);
  }
  for (const std::string& text : {std::string(), std::string("x"), large}) {
    auto out = brotli_decompress(testing::brotli_compress(text));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
  }
  const std::uint8_t trailing_garbage_base[] = {0x0b, 0x00, 0x80, 0x78, 0x03};
  auto good = brotli_decompress(testing::brotli_compress("x"));
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> with_trailer = testing::brotli_compress("x");
  with_trailer.insert(with_trailer.end(), std::begin(trailing_garbage_base),
                      std::end(trailing_garbage_base));
  EXPECT_FALSE(brotli_decompress(with_trailer));
}

}  // namespace
}  // namespace halvo::shell
