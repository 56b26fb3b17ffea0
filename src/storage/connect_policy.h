// How freely this profile may reach peers: the `connect_policy` settings row. Every policy but
// Standard restricts dial lists to private-LAN addresses.
#pragma once

#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

enum class ConnectPolicy { Standard = 0, LanOnly = 1, DegradedNoUplink = 2 };

[[nodiscard]] std::string_view connect_policy_text(ConnectPolicy policy) noexcept;
// Exact comparison; any text but "lan_only" and "degraded_no_uplink" is Standard.
[[nodiscard]] ConnectPolicy connect_policy_from_text(std::string_view text) noexcept;
// The policy a caller names exactly ("standard", "lan_only", "degraded_no_uplink"); none for
// any other text.
[[nodiscard]] std::optional<ConnectPolicy> connect_policy_named(std::string_view text) noexcept;
[[nodiscard]] inline bool connect_policy_lan_only(ConnectPolicy policy) noexcept {
  return policy != ConnectPolicy::Standard;
}

// Standard when the row is missing.
[[nodiscard]] core::Result<ConnectPolicy> get_connect_policy(Storage& storage);
// Upsert of the row, stamping updated_at.
[[nodiscard]] core::Result<void> set_connect_policy(Storage& storage, ConnectPolicy policy);

}  // namespace halvo::storage
