// To which peers a chat's message goes, in which order, with which addresses, and which account
// device each peer is: the chat's non-blocked member contacts, steered by the chat's preferred
// device, and in a direct chat the account's other active devices, most recently seen first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

struct DeliveryTarget {
  std::string peer_id;
  std::vector<std::string> dial_addrs;   // rank order, no duplicates
  std::optional<std::string> device_id;  // the active account device with this peer id

  friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

// The targets of a chat; a missing chat is a group chat without members (empty list). The
// first failure ends the resolution, except a failing active-device question, which falls back
// to the contact's stored peer id.
[[nodiscard]] core::Result<std::vector<DeliveryTarget>> outbox_delivery_targets(
    Storage& storage, std::string_view chat_id,
    const core::Clock& clock = core::SystemClock::instance());

// `first_peer_id`, then the targets' distinct peer ids in order, up to `limit` entries (the
// first is always present).
[[nodiscard]] core::Result<std::vector<std::string>> call_candidate_peers(
    Storage& storage, std::string_view chat_id, std::string_view first_peer_id, std::size_t limit,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
