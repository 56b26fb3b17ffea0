// The content security policy sent with the page: a fixed directive set, completed per response
// with the script hashes of the page and a fresh nonce for each inline style.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace halvo::shell {

// Placeholders written into a page at build time and replaced when it is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "__HALVO_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__HALVO_SCRIPT_NONCE__";

// Directive name to its source list.
using CspDirectives = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] const CspDirectives& base_csp_directives();

struct DeliveredPage {
  std::string body;
  std::string csp_header;
};

// Replaces every nonce placeholder with a fresh nonce and builds the header for this response.
// Hashes are appended to script-src when the page has a script-nonce placeholder or hashes.
[[nodiscard]] DeliveredPage deliver_page(std::string_view html,
                                         std::span<const std::string_view> global_hashes,
                                         std::span<const std::string_view> page_hashes,
                                         const NonceSource& nonce);

[[nodiscard]] std::string format_csp(const CspDirectives& directives);

}  // namespace halvo::shell
