// Small JSON text helpers for the shell's own messages.
#pragma once

#include <string>
#include <string_view>

namespace halvo::shell {

// The text as a JSON string literal (quotes included), escaping per RFC 8259 section 7.
[[nodiscard]] std::string json_quote(std::string_view text);

}  // namespace halvo::shell
