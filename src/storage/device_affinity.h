// Steering delivery among an account's devices: the preferred device per chat and account
// (`chat_device_affinity`, last writer wins) and the failed delivery attempts of one message to
// one device (`outbox_device_attempts`, insert only). Database failures are Internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/clock.h"
#include "records/device_descriptor.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::string_view kAffinityReasonInboundContent = "inbound_content";
inline constexpr std::string_view kDeviceAttemptFailed = "failed";

[[nodiscard]] core::Result<void> set_chat_device_affinity(
    Storage& storage, std::string_view conversation_id, std::string_view account_id,
    std::string_view device_id, std::string_view device_peer_id, std::string_view reason,
    std::string_view updated_at);
// The preferred device's peer id, none without a row.
[[nodiscard]] core::Result<std::optional<std::string>> get_chat_device_affinity(
    Storage& storage, std::string_view conversation_id, std::string_view account_id);

// Whether the device record an inbound message from `descriptor`'s device would write is already
// stored: the account device row holds every member of the descriptor (and no other device of
// the account claims its peer), the chat's preferred device of that account is this one for
// `reason`, and both were stamped within `refresh` before `now` (a stamp after `now` is not
// current). Such a record needs no write: only its stamps would move.
[[nodiscard]] core::Result<bool> inbound_device_record_current(
    Storage& storage, const records::DeviceDescriptor& descriptor, std::string_view conversation_id,
    std::string_view reason, std::chrono::system_clock::time_point now,
    std::chrono::seconds refresh);

[[nodiscard]] core::Result<void> record_outbox_device_attempt(
    Storage& storage, std::string_view message_id, std::string_view device_id,
    std::string_view state, const std::optional<std::string>& reason,
    const core::Clock& clock = core::SystemClock::instance());
[[nodiscard]] core::Result<std::int64_t> count_failed_device_attempts(Storage& storage,
                                                                      std::string_view message_id,
                                                                      std::string_view device_id);

}  // namespace halvo::storage
