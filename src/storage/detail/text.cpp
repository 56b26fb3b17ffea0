/*
 * Folds stored text byte by byte into a form that can be compared with ASCII words, trimming it
 * first where the caller wants both.
 */
#include "storage/detail/text.h"

#include "core/text.h"

namespace halvo::storage::detail {

std::string lower_for_ascii_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      // The loop's own increment steps over the sign's third byte.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string normalize_word(std::string_view text) {
  return lower_for_ascii_compare(core::trim_unicode(text));
}

}  // namespace halvo::storage::detail
