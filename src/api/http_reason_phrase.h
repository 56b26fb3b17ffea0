// The reason phrase of an HTTP status, for the error texts of the program's HTTPS fetches.
#pragma once

#include <string_view>

namespace halvo::api {

// The standard phrase of a common status ("Not Found" for 404); empty for any other.
[[nodiscard]] std::string_view http_reason_phrase(long status) noexcept;

}  // namespace halvo::api
