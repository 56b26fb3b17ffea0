// Debug-style quoting of a text, as error and diagnostic forms show it: the text in double
// quotes with quotes and backslashes escaped, \t \r \n \0 for the common control characters,
// \u{..} (lowercase hex) for the other control characters, everything else as it stands.
#pragma once

#include <string>
#include <string_view>

namespace halvo::core {

// How the NUL character is written: "\0" (error texts), or "\u{0}" like the other control
// characters (the bridge envelope's debug text).
enum class DebugNul { Short, Code };

void append_debug_quoted(std::string& out, std::string_view text, DebugNul nul = DebugNul::Short);
[[nodiscard]] std::string debug_quoted(std::string_view text, DebugNul nul = DebugNul::Short);

}  // namespace halvo::core
