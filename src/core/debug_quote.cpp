#include "core/debug_quote.h"

#include <iterator>

#include <fmt/format.h>

namespace halvo::core {

void append_debug_quoted(std::string& out, std::string_view text, DebugNul nul) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += nul == DebugNul::Short ? "\\0" : "\\u{0}";
        break;
      default:
        if (auto u = static_cast<unsigned char>(c); u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text, DebugNul nul) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, nul);
  return out;
}

}  // namespace halvo::core
