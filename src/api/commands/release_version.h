// Release version texts and their order, for the update status.
//
// A version is MAJOR.MINOR.PATCH, each an unsigned 64-bit decimal (digits only, leading zeros
// allowed), optionally followed by "-" and a non-empty pre-release of "."-separated identifiers,
// and optionally by "+" and build metadata, which takes no part in anything. Surrounding white
// space is ignored; anything else (a leading "v", a fourth number, a bare "-") does not parse.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvo::api {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Numeric identifiers rank below text ones; empty: a release, which ranks above every
  // pre-release of the same numbers.
  std::vector<std::variant<std::uint64_t, std::string>> pre_release;
};

[[nodiscard]] std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Precedence: the numbers, then release above pre-release, then the pre-release identifiers
// pairwise (numbers by value, texts by bytes, a number below a text), the longer list above.
[[nodiscard]] std::strong_ordering compare_release_versions(const ReleaseVersion& a,
                                                            const ReleaseVersion& b);

}  // namespace halvo::api
