// Escaping of texts for one-line output. Both forms escape quotes and backslashes and write
// \t \r \n for those control characters; they differ in the other control characters (and DEL):
// - debug quoting, as error and diagnostic forms show a text: in double quotes, \0 for NUL and
//   \u{..} (lowercase hex) for the others;
// - C escaping, as log fields carry it: no quotes added, \xNN (two lowercase hex digits).
// Everything else stands as it is.
#pragma once

#include <string>
#include <string_view>

namespace halvo::core {

// How the NUL character is written: "\0" (error texts), or "\u{0}" like the other control
// characters (the bridge envelope's debug text).
enum class DebugNul { Short, Code };

void append_debug_quoted(std::string& out, std::string_view text, DebugNul nul = DebugNul::Short);
[[nodiscard]] std::string debug_quoted(std::string_view text, DebugNul nul = DebugNul::Short);

void append_c_escaped(std::string& out, std::string_view text);

}  // namespace halvo::core
