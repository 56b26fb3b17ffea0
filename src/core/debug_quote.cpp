/*
 * Escapes text in one pass over its bytes, with a shared loop for the common escapes and a
 * callback for the remaining control characters. The two public forms differ in that callback and
 * in the surrounding quotes. Output is appended, so existing content of the string stays.
 */
#include "core/debug_quote.h"

#include <iterator>

#include <fmt/format.h>

namespace halvo::core {

namespace {

// The escapes shared by every form: quote, backslash and the three common control characters;
// `write_control` writes any other control character (and DEL).
template <class WriteControl>
void append_escaped(std::string& out, std::string_view text, WriteControl write_control) {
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
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass
        // the test for below 0x20 and be escaped instead of copied.
        if (auto u = static_cast<unsigned char>(c); u < 0x20 || u == 0x7f) {
          write_control(out, u);
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text, DebugNul nul) {
  out.push_back('"');
  append_escaped(out, text, [nul](std::string& o, unsigned char u) {
    if (u == 0 && nul == DebugNul::Short) {
      o += "\\0";
    } else {
      fmt::format_to(std::back_inserter(o), "\\u{{{:x}}}", u);
    }
  });
  out.push_back('"');
}

void append_c_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, [](std::string& o, unsigned char u) {
    fmt::format_to(std::back_inserter(o), "\\x{:02x}", u);
  });
}

std::string debug_quoted(std::string_view text, DebugNul nul) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, nul);
  return out;
}

}  // namespace halvo::core
