// The id of a call that could not be read as JSON, so that its caller is still answered.
//
// A page's call is a JSON object with an integer "id". When the whole text does not parse (too
// deep, a lone surrogate escape, bytes after the object, bytes that are not UTF-8), the id is
// looked for anyway: the top-level object's members are walked without checking what they hold
// (strings are skipped escape by escape, nesting by a counter, so no depth can exhaust a stack)
// until a member named exactly "id" whose value is an integer. Nothing else of the text is
// trusted or used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvo::shell {

// The integer value of the first top-level member named "id" (spelled without escapes); none
// when the text is not an object up to that member or the value is not a plain integer that
// fits 64 bits.
[[nodiscard]] std::optional<std::int64_t> recover_call_id(std::string_view text) noexcept;

}  // namespace halvo::shell
