#include "shell/asset_fixture.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace halvo::shell::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

AssetFixture& AssetFixture::add(std::string path, std::string_view content) {
  return add_raw(std::move(path), brotli_compress(content));
}

AssetFixture& AssetFixture::add_raw(std::string path, std::vector<std::uint8_t> stored) {
  files_.emplace_back(std::move(path), std::move(stored));
  return *this;
}

AssetFixture& AssetFixture::global_hash(std::string hash) {
  globals_.push_back(std::move(hash));
  return *this;
}

AssetFixture& AssetFixture::page_hash(std::string page, std::string hash) {
  for (auto& [path, hashes] : pages_) {
    if (path == page) {
      hashes.push_back(std::move(hash));
      return *this;
    }
  }
  pages_.emplace_back(std::move(page), std::vector<std::string>{std::move(hash)});
  return *this;
}

const AssetSet& AssetFixture::set() {
  assets_.clear();
  for (const auto& [path, data] : files_) {
    assets_.push_back(Asset{path, data});
  }
  global_views_.assign(globals_.begin(), globals_.end());
  page_views_.clear();
  page_hashes_.clear();
  for (const auto& [path, hashes] : pages_) {
    page_views_.emplace_back(hashes.begin(), hashes.end());
  }
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    page_hashes_.push_back(PageScriptHashes{pages_[i].first, page_views_[i]});
  }
  set_ = AssetSet{assets_, global_views_, page_hashes_};
  return set_;
}

}  // namespace halvo::shell::testing
