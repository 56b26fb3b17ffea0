/*
 * Rewords one codec error, the length mismatch of a buffered sequence, into the text used for a
 * parsed JSON value, and passes other errors through.
 */
#include "api/registry/argument_record.h"

#include <regex>

namespace halvo::api {

// Works on the message text, so it depends on the codec's exact wording: "invalid length 3,
// expected 2 elements in sequence" becomes "invalid length 3, expected fewer elements in array".
// If that wording changes, the pattern stops matching and the error passes through as it came.
codec::CodecError as_parsed_value_error(codec::CodecError error) {
  // Compiled once, on the first call, and then reused. The optional s accepts both "1 element" and
  // "2 elements"; the single group captures the actual length, while the expected count is matched
  // but not kept.
  static const std::regex kTooLong(R"(invalid length (\d+), expected \d+ elements? in sequence)");
  std::smatch match;
  // The kind is tested first, so errors of another kind never reach the regex. regex_match needs
  // the whole message to fit: one with extra text before or after the phrase stays as it is.
  if (error.kind() == codec::CodecErrorKind::Message &&
      std::regex_match(error.message(), match, kTooLong)) {
    // `match` points into the error's message, so the number must be read while `error` is still
    // alive and unchanged. The group holds digits only, which leaves a number too large for
    // unsigned long long as the one input on which std::stoull would throw.
    return codec::invalid_length(std::stoull(match[1].str()), "fewer elements in array");
  }
  return error;
}

}  // namespace halvo::api
