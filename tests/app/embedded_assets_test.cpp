/*
 * Fetches the embedded page and scripts through serve_asset and checks that they fit together. The
 * hashes in the page's content security policy are compared with hashes computed here from the
 * delivered bytes. The served page is also searched for its splash, its script references and its
 * nonce.
 */
#include "app/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "shell/csp.h"

namespace halvo::app {
namespace {

// Builds a policy source expression: the SHA-256 of the exact bytes in base64, inside single
// quotes. Whitespace counts, so the text must be hashed just as it is served.
std::string hash_of(std::string_view text) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + core::base64_encode(core::ByteView(digest, sizeof digest)) + "'";
}

TEST(EmbeddedAssetsTest, BootScriptAndScriptFilesAreAdmittedByTheirBuildTimeHashes) {
  const shell::AssetSet& set = embedded_assets();
  // The callback supplies the nonce's number, which makes the nonce a predictable 5 below.
  auto page = shell::serve_asset(set, "/", [] { return 5; });
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->csp);
  // The inline boot script, as delivered, hashed here independently of the build tool.
  std::size_t open = page->body.find("<script>");
  ASSERT_NE(open, std::string::npos);
  std::size_t close = page->body.find("</script>", open);
  // 8 is the length of "<script>". With open at 100 and close at 150, the 42 characters from 108
  // on are hashed.
  std::string boot = page->body.substr(open + 8, close - open - 8);
  EXPECT_NE(page->csp->find(hash_of(boot)), std::string::npos);
  EXPECT_NE(page->body.find("nonce=\"5\""), std::string::npos);
  EXPECT_NE(page->csp->find("'nonce-5'"), std::string::npos);

  // Every script is admitted by its hash and loaded by the page or, for modules loaded on
  // demand (the main layout), named by another script.
  std::size_t scripts = 0;
  std::string all_scripts;
  std::vector<std::string> paths;
  for (const shell::Asset& asset : set.files) {
    if (!asset.path.ends_with(".js")) {
      continue;
    }
    ++scripts;
    auto served = shell::serve_asset(set, asset.path);
    ASSERT_TRUE(served);
    EXPECT_NE(page->csp->find(hash_of(served->body)), std::string::npos) << asset.path;
    all_scripts += served->body;
    paths.emplace_back(asset.path);
  }
  for (const std::string& path : paths) {
    // Scripts are searched for the bare file name, because one module may name another by a
    // relative path.
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(page->body.find(path) != std::string::npos ||
                all_scripts.find(name) != std::string::npos)
        << "nothing loads " << path;
  }
  EXPECT_NE(page->body.find("/assets/index-"), std::string::npos) << "the entry script";
  // A hash left in the list for a script no longer in the set would make the counts differ.
  EXPECT_EQ(scripts, set.global_script_hashes.size());
  // With no scripts at all, the loops above would pass without checking anything.
  EXPECT_GE(scripts, 1u);
}

TEST(EmbeddedAssetsTest, EntryPageHasTheSplashAndNoLeftoverPlaceholder) {
  auto page = shell::serve_asset(embedded_assets(), "/index.html");
  ASSERT_TRUE(page);
  for (std::string_view needle :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />", "<title>Halvo Messenger</title>",
        "id=\"root\"", "class=\"boot-splash\" id=\"boot-splash\" aria-hidden=\"true\"",
        "boot-splash__mark\">H<", "Private P2P Messenger"}) {
    EXPECT_NE(page->body.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(page->body.find(shell::kStyleNoncePlaceholder), std::string::npos);
}

}  // namespace
}  // namespace halvo::app
