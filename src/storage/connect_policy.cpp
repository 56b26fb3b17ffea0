/*
 * Keeps the connect policy as one text value in app_meta and turns it back into the enum.
 * connect_policy_text gives the spelling that set_connect_policy writes and connect_policy_named
 * compares with; connect_policy_from_text holds its own two literals, so a changed spelling must
 * change in both.
 */
#include "storage/connect_policy.h"

#include "storage/detail/query.h"

namespace halvo::storage {

std::string_view connect_policy_text(ConnectPolicy policy) noexcept {
  switch (policy) {
    case ConnectPolicy::LanOnly:
      return "lan_only";
    case ConnectPolicy::DegradedNoUplink:
      return "degraded_no_uplink";
    case ConnectPolicy::Standard:
      // Leaves the switch for the shared return, so a value outside the enumerators is also
      // written as "standard".
      break;
  }
  return "standard";
}

ConnectPolicy connect_policy_from_text(std::string_view text) noexcept {
  if (text == "lan_only") {
    return ConnectPolicy::LanOnly;
  }
  if (text == "degraded_no_uplink") {
    return ConnectPolicy::DegradedNoUplink;
  }
  return ConnectPolicy::Standard;
}

std::optional<ConnectPolicy> connect_policy_named(std::string_view text) noexcept {
  // A policy missing from this list cannot be chosen by name, even when connect_policy_text knows
  // it.
  for (const ConnectPolicy policy :
       {ConnectPolicy::Standard, ConnectPolicy::LanOnly, ConnectPolicy::DegradedNoUplink}) {
    if (text == connect_policy_text(policy)) {
      return policy;
    }
  }
  return std::nullopt;
}

core::Result<ConnectPolicy> get_connect_policy(Storage& storage) {
  HALVO_TRY_ASSIGN(auto value,
                   detail::query_first_text(
                       storage, "SELECT value FROM app_meta WHERE key = 'connect_policy'", {}));
  return value ? connect_policy_from_text(*value) : ConnectPolicy::Standard;
}

core::Result<void> set_connect_policy(Storage& storage, ConnectPolicy policy) {
  return storage.set_app_meta("connect_policy", connect_policy_text(policy));
}

}  // namespace halvo::storage
