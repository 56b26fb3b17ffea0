// The payloads of the UI events the commands raise, each in one fixed shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_port.h"
#include "codec/value.h"

namespace halvo::api {

// {"chat_id", "phase"} and every member of `extra` when it is an object (a member named
// chat_id or phase replaces the one given), members in ascending key order. An `extra` of any
// other kind adds nothing.
[[nodiscard]] std::string chat_restore_progress_payload(std::string_view chat_id,
                                                        std::string_view phase,
                                                        const codec::Value& extra);
// Raises "chat-restore-progress"; never fails.
void emit_chat_restore_progress(AppPort& port, std::string_view chat_id, std::string_view phase,
                                const codec::Value& extra);

// The payload of "backup-export-progress": {"stage", "done", "total"}.
[[nodiscard]] std::string backup_export_progress_payload(std::string_view stage, std::uint64_t done,
                                                         std::uint64_t total);

// The payload of "inbox-changed", the same wherever it is raised: {"chatId", "messageId"},
// each null when the change names no single chat or message.
[[nodiscard]] std::string inbox_changed_payload(std::optional<std::string_view> chat_id,
                                                std::optional<std::string_view> message_id);
// The payload of "outbox-changed" for a row given up: {"chatId", "messageId", "status"}.
[[nodiscard]] std::string outbox_failed_payload(std::string_view chat_id,
                                                std::string_view message_id);

}  // namespace halvo::api
