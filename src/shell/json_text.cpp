/*
 * Quotes text through the codec's writer, reserving room for the unescaped text plus quotes.
 */
#include "shell/json_text.h"

#include "codec/json_writer.h"

namespace halvo::shell {

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  codec::append_json_string(out, text);
  return out;
}

}  // namespace halvo::shell
