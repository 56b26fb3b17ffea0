// The page's files compiled into the program: a read-only table from request path to Brotli
// bytes, with the script hashes that the content security policy admits. Serving looks a path
// up with the fallbacks of a single-page app, decompresses and, for HTML, adds the policy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::shell {

struct Asset {
  std::string_view path;               // absolute, "/index.html" or "/assets/name-hash.ext"
  std::span<const std::uint8_t> data;  // Brotli (RFC 7932)
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // "'sha256-...'" per inline script
};

struct AssetSet {
  std::span<const Asset> files;
  std::span<const std::string_view> global_script_hashes;  // one per script file
  std::span<const PageScriptHashes> page_script_hashes;
};

struct ServedAsset {
  std::string path;  // the table key that answered
  std::string content_type;
  std::string body;                // decompressed, placeholders replaced
  std::optional<std::string> csp;  // for HTML pages only
  bool fallback = false;           // answered with the entry page because nothing matched
};

// Draws a fresh nonce for each placeholder of each response.
using NonceSource = std::function<std::uint64_t()>;

// A nonce from the operating system's random source.
[[nodiscard]] std::uint64_t system_nonce();

// The table key for a request path: "/" and "" mean the entry page, a trailing "/" is dropped,
// then the path as it is, with ".html" and with "/index.html"; nothing found gives the entry
// page with fallback set. Fails only when the table has no entry page or a file is corrupt.
[[nodiscard]] core::Result<ServedAsset> serve_asset(const AssetSet& assets,
                                                    std::string_view request_path,
                                                    const NonceSource& nonce = system_nonce);

// Decompresses one Brotli stream.
[[nodiscard]] core::Result<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// The content type for a path by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace halvo::shell
