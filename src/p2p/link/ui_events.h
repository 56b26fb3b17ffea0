// The UI events the node raises and their JSON payloads: objects with their members in a fixed
// order, camelCase except "call-ice-candidate" (snake_case). Never a bare string.
//
// The payload writers are pure; the emitters hand the payload to the context's UI sink, whose
// failures are its own (they never change the outcome of the step that raised the event). Safe
// on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address/peer_id.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kInboxChangedEvent = "inbox-changed";
inline constexpr std::string_view kAppNotificationEvent = "app-notification";
inline constexpr std::string_view kCallIceCandidateEvent = "call-ice-candidate";
inline constexpr std::string_view kCallStateChangedEvent = "call-state-changed";
inline constexpr std::string_view kChatTransportChangedEvent = "chat-transport-changed";
inline constexpr std::string_view kAttachmentTransferChangedEvent = "attachment-transfer-changed";

// {"chatId", "messageId"}.
[[nodiscard]] std::string inbox_changed_payload(std::string_view chat_id,
                                                std::string_view message_id);

// "message", "invite" or "call"; the optional members are omitted when absent.
struct AppNotification {
  std::string kind;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> contact_id;
  std::optional<std::string> contact_name;
  std::optional<std::string> preview;
  std::optional<std::string> call_id;
  std::string created_at;  // RFC 3339
  bool silent = false;
};
[[nodiscard]] std::string app_notification_payload(const AppNotification& notification);

// {"call_id", "candidate", "sdp_mid", "sdp_m_line_index"}; the last two null when absent.
struct CallIceCandidate {
  std::string call_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
};
[[nodiscard]] std::string call_ice_candidate_payload(const CallIceCandidate& candidate);

// {"current", "ended"}: each the JSON object of the record (an ActiveCall and a CallLogEntry,
// written by their owners) or null.
[[nodiscard]] std::string call_state_changed_payload(const std::optional<std::string>& current_json,
                                                     const std::optional<std::string>& ended_json);

// {"peerId"}.
[[nodiscard]] std::string chat_transport_changed_payload(const PeerId& peer);

// The inbound form: {"chatId", "messageId", "attachmentId", "status", "bytesTransferred",
// "totalBytes"}.
struct AttachmentTransferChanged {
  std::string chat_id;
  std::string message_id;
  std::string attachment_id;
  std::string status;
  std::int64_t bytes_transferred = 0;
  std::int64_t total_bytes = 0;
};
[[nodiscard]] std::string attachment_transfer_changed_payload(
    const AttachmentTransferChanged& change);
// The outbound stream's short form: {"chatId", "messageId"}.
[[nodiscard]] std::string attachment_transfer_changed_short_payload(std::string_view chat_id,
                                                                    std::string_view message_id);

// Raises the event through the context's sink (or the given one); nothing when there is no
// sink. The sink may be called from any thread.
void emit_ui_event(const UiEventSink& sink, std::string_view event, std::string payload_json);
void emit_ui_event(const NodeContext& ctx, std::string_view event, std::string payload_json);
void emit_chat_transport_changed(const NodeContext& ctx, const PeerId& peer);
void emit_inbox_changed(const UiEventSink& sink, std::string_view chat_id,
                        std::string_view message_id);
void emit_inbox_changed(const NodeContext& ctx, std::string_view chat_id,
                        std::string_view message_id);
void emit_app_notification(const NodeContext& ctx, const AppNotification& notification);

}  // namespace halvo::p2p
