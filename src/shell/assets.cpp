/*
 * Answers a page request from the compiled-in table. A request path is normalised to a table key,
 * matched through a short list of variants, and its file is decompressed into a string owned by
 * the result. HTML bodies then pass through deliver_page, which fills in the nonces and returns
 * the matching policy header, so body and header must be sent together. Nothing is cached: each
 * request decompresses its file anew.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstring>

#include "shell/csp.h"

namespace halvo::shell {

std::uint64_t system_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // The random source is broken; serving a predictable nonce would defeat the policy.
    std::abort();
  }
  return value;
}

core::Result<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    return core::fail(core::AppError::internal("brotli decoder could not be created"));
  }
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  // Starting from this value gets the loop entered. Each round offers a whole empty chunk, so a
  // 40000-byte file takes at least three rounds of up to 16384 bytes.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop asking for more input, and bytes left after a complete stream
  // show up in avail_in; both count as corrupt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    return core::fail(core::AppError::internal("corrupt brotli asset"));
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const Entry& entry : kTypes) {
    // The match is case-sensitive and includes the dot, so "/a.mjs" and "/a.json" do not match
    // ".js" and the order of the entries does not matter.
    if (path.ends_with(entry.ext)) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

namespace {

constexpr std::string_view kEntryPage = "/index.html";

const Asset* find(const AssetSet& assets, std::string_view key) {
  for (const Asset& asset : assets.files) {
    if (asset.path == key) {
      return &asset;
    }
  }
  return nullptr;
}

std::span<const std::string_view> page_hashes_for(const AssetSet& assets, std::string_view key) {
  for (const PageScriptHashes& page : assets.page_script_hashes) {
    if (page.path == key) {
      return page.hashes;
    }
  }
  return {};
}

}  // namespace

core::Result<ServedAsset> serve_asset(const AssetSet& assets, std::string_view request_path,
                                      const NonceSource& nonce) {
  std::string path(request_path);
  if (path.empty() || path == "/") {
    path = kEntryPage;
  }
  // Only one slash is dropped. The size test leaves at least one character, which the call to
  // front() below relies on.
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  // The order decides between files of similar name: "/help" tries "/help", then "/help.html",
  // then "/help/index.html".
  const Asset* asset = find(assets, path);
  if (asset == nullptr) {
    asset = find(assets, path + ".html");
  }
  if (asset == nullptr) {
    asset = find(assets, path + "/index.html");
  }
  bool fallback = false;
  if (asset == nullptr) {
    spdlog::debug("asset not found: {}", path);
    asset = find(assets, kEntryPage);
    fallback = true;
    if (asset == nullptr) {
      return core::fail(core::AppError::internal("the asset table has no entry page"));
    }
  }
  core::Result<std::string> body = brotli_decompress(asset->data);
  if (!body) {
    return core::fail(body.error());
  }
  // Path and type come from the table key, not the request, so "/help" answered by "/help.html" is
  // typed as HTML and gets a policy below.
  ServedAsset served{std::string(asset->path), std::string(content_type_for(asset->path)),
                     std::move(*body), std::nullopt, fallback};
  if (served.path.ends_with(".html")) {
    DeliveredPage page = deliver_page(served.body, assets.global_script_hashes,
                                      page_hashes_for(assets, served.path), nonce);
    served.body = std::move(page.body);
    served.csp = std::move(page.csp_header);
  }
  return served;
}

}  // namespace halvo::shell
