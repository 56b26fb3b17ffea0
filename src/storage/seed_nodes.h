// The helper nodes built into the program, inserted or refreshed in `bootstrap_nodes` at the
// first open of a profile in a process.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace halvo::storage {

struct EmbeddedSeedNode {
  std::string_view id;
  std::string_view node_name;
  std::string_view peer_id;
  std::string_view multiaddrs_json;  // a JSON array of multiaddress texts, stored as is
  std::span<const std::string_view> turn_urls;
};

// The shipped seed list, in table order.
[[nodiscard]] std::span<const EmbeddedSeedNode> embedded_seed_nodes() noexcept;

// The id of a seed that is no longer shipped; its untouched row is removed.
inline constexpr std::string_view kRetiredSeedId = "seed-halvo-legacy-0";

// The descriptor JSON of a seed: compact, members in ascending byte order of their names.
[[nodiscard]] std::string seed_descriptor_json(const EmbeddedSeedNode& seed,
                                               std::span<const std::string> multiaddrs);

}  // namespace halvo::storage
