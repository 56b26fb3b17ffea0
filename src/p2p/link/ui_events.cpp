/*
 * Turns node events into JSON text and hands them to the UI sink. The payload writers only build
 * strings, and the typed emitters pair such a string with its event name. Every emitter ends in
 * the emit_ui_event overload that takes a sink, the one place that tests for a missing sink and
 * catches a failing one, so a new emitter should go through it too.
 */
#include "p2p/link/ui_events.h"

#include <exception>

#include "codec/json_members.h"
#include "codec/json_writer.h"
#include "core/log.h"

namespace halvo::p2p {

namespace {

// The mailbox deposit code logs under the same name, so a filter on it covers both.
const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

std::string inbox_changed_payload(std::string_view chat_id, std::string_view message_id) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "chatId", chat_id);
    codec::text_member(out, "messageId", message_id);
  });
}

std::string app_notification_payload(const AppNotification& n) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "kind", n.kind);
    codec::optional_text_member(out, "chatId", n.chat_id);
    codec::optional_text_member(out, "messageId", n.message_id);
    codec::optional_text_member(out, "contactId", n.contact_id);
    codec::optional_text_member(out, "contactName", n.contact_name);
    codec::optional_text_member(out, "preview", n.preview);
    codec::optional_text_member(out, "callId", n.call_id);
    codec::text_member(out, "createdAt", n.created_at);
    // Written even when false, unlike the optional members above, so a reader can count on finding
    // it.
    out.key("silent");
    out.write_bool(n.silent);
  });
}

std::string call_ice_candidate_payload(const CallIceCandidate& c) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "call_id", c.call_id);
    codec::text_member(out, "candidate", c.candidate);
    codec::text_or_null_member(out, "sdp_mid", c.sdp_mid);
    out.key("sdp_m_line_index");
    // The test is on the optional, not on the number: index 0 is a real value and is written as 0,
    // while only an absent index becomes null.
    if (c.sdp_m_line_index)
      out.write_uint(*c.sdp_m_line_index);
    else
      out.write_null();
  });
}

// Both records arrive already serialised, so a change to their fields needs no change here. The
// two arguments are independent: either, both or neither may be present.
std::string call_state_changed_payload(const std::optional<std::string>& current_json,
                                       const std::optional<std::string>& ended_json) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::raw_or_null_member(out, "current", current_json);
    codec::raw_or_null_member(out, "ended", ended_json);
  });
}

std::string chat_transport_changed_payload(const PeerId& peer) {
  return codec::object_json(
      [&](codec::JsonWriter& out) { codec::text_member(out, "peerId", peer.to_string()); });
}

std::string attachment_transfer_changed_payload(const AttachmentTransferChanged& c) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "chatId", c.chat_id);
    codec::text_member(out, "messageId", c.message_id);
    codec::text_member(out, "attachmentId", c.attachment_id);
    codec::text_member(out, "status", c.status);
    // The counts are signed 64-bit numbers and are written even when they are 0, which is also
    // their default.
    out.key("bytesTransferred");
    out.write_int(c.bytes_transferred);
    out.key("totalBytes");
    out.write_int(c.total_bytes);
  });
}

std::string attachment_transfer_changed_short_payload(std::string_view chat_id,
                                                      std::string_view message_id) {
  // Because the writer is shared, a member added to the inbox payload would show up in this event
  // as well.
  return inbox_changed_payload(chat_id, message_id);  // the same two members in the same order
}

void emit_ui_event(const UiEventSink& sink, std::string_view event, std::string payload_json) {
  // The caller has already built the payload by now, so a missing sink saves the call but not the
  // serialising. The event is dropped without a log line.
  if (!sink)
    return;
  try {
    // The sink runs right here on the caller's thread, so a slow sink holds up the step that
    // raised the event.
    sink(event, std::move(payload_json));
  } catch (const std::exception& e) {
    // A failed emit never changes the outcome of the step that raised it.
    log_debug(kLog, "emit ui event failed", {{"event", event}, {"err", std::string(e.what())}});
  }
}

void emit_ui_event(const NodeContext& ctx, std::string_view event, std::string payload_json) {
  emit_ui_event(ctx.ui_events, event, std::move(payload_json));
}

void emit_chat_transport_changed(const NodeContext& ctx, const PeerId& peer) {
  // The context overload is used so that the sink test and the exception handling apply here too.
  emit_ui_event(ctx, kChatTransportChangedEvent, chat_transport_changed_payload(peer));
}

void emit_inbox_changed(const UiEventSink& sink, std::string_view chat_id,
                        std::string_view message_id) {
  emit_ui_event(sink, kInboxChangedEvent, inbox_changed_payload(chat_id, message_id));
}

void emit_inbox_changed(const NodeContext& ctx, std::string_view chat_id,
                        std::string_view message_id) {
  emit_inbox_changed(ctx.ui_events, chat_id, message_id);
}

void emit_app_notification(const NodeContext& ctx, const AppNotification& notification) {
  emit_ui_event(ctx, kAppNotificationEvent, app_notification_payload(notification));
}

}  // namespace halvo::p2p
