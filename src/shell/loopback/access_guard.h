// Who may talk to a loopback server: the listener binds 127.0.0.1 only, and every request must
// name our own host (against DNS rebinding), come from our own origin when it names one (against
// other local pages) and carry the per-run token (against other local users and processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell {

// A fresh random token: 32 bytes from the operating system, base64url without padding.
[[nodiscard]] std::string new_access_token();

// Compares in time that depends only on the lengths, not on where the texts differ.
[[nodiscard]] bool token_equals(std::string_view presented, std::string_view expected) noexcept;

// Host must be 127.0.0.1:<port> or localhost:<port> (the name case-insensitively).
[[nodiscard]] bool host_allowed(std::string_view host, std::uint16_t port) noexcept;

// Origin must be http://127.0.0.1:<port> or http://localhost:<port>; "null" and anything else
// are foreign.
[[nodiscard]] bool origin_allowed(std::string_view origin, std::uint16_t port) noexcept;

// The value of query parameter `name` in a request target ("/path?a=1&t=x"), undecoded.
[[nodiscard]] std::optional<std::string_view> query_param(std::string_view target,
                                                          std::string_view name) noexcept;

// The target without the query parameter `name` (the rest of the query kept in order).
[[nodiscard]] std::string strip_query_param(std::string_view target, std::string_view name);

}  // namespace halvo::shell
