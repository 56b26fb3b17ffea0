// Builds an asset table in memory from plain texts, compressing them the way the build does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace halvo::shell::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view text);

class AssetFixture {
 public:
  AssetFixture& add(std::string path, std::string_view content);
  AssetFixture& add_raw(std::string path, std::vector<std::uint8_t> stored);
  AssetFixture& global_hash(std::string hash);
  AssetFixture& page_hash(std::string page, std::string hash);
  // The view over what was added; valid while this fixture lives and is not changed.
  const AssetSet& set();

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_;
  std::vector<std::string> globals_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages_;
  std::vector<Asset> assets_;
  std::vector<std::string_view> global_views_;
  std::vector<std::vector<std::string_view>> page_views_;
  std::vector<PageScriptHashes> page_hashes_;
  AssetSet set_;
};

}  // namespace halvo::shell::testing
