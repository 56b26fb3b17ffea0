// The current time in the store's text form (RFC 3339 UTC, "+00:00"). An operation takes it
// once and writes the same text wherever it stores a time, so that text order is time order.
#pragma once

#include <chrono>
#include <string>

#include "core/time.h"

namespace halvo::storage::detail {

[[nodiscard]] inline std::string now_text() {
  return core::format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace halvo::storage::detail
