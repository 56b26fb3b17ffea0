/*
 * Turns call records into JSON text. Each record has one function that writes its members, and
 * call_state_payload runs those functions on the records it is given, then hands the finished
 * texts to call_state_changed_payload.
 */
#include "p2p/calls/call_records_json.h"

#include "codec/json_members.h"
#include "codec/json_writer.h"
#include "p2p/link/ui_events.h"

namespace halvo::p2p {

// Members appear in the order of these calls, so moving a line changes the output.
std::string active_call_json(const ActiveCall& call) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "call_id", call.call_id);
    codec::text_member(out, "chat_id", call.chat_id);
    codec::text_member(out, "peer_public_key", call.peer_public_key);
    codec::text_member(out, "peer_device_peer_id", call.peer_device_peer_id);
    codec::text_member(out, "direction", call.direction);
    codec::text_member(out, "state", call.state);
    codec::text_member(out, "started_at", call.started_at);
    codec::text_or_null_member(out, "answered_at", call.answered_at);
    codec::text_or_null_member(out, "remote_sdp", call.remote_sdp);
    codec::text_or_null_member(out, "error", call.error);
  });
}

std::string call_log_entry_json(const CallLogEntry& entry) {
  return codec::object_json([&](codec::JsonWriter& out) {
    codec::text_member(out, "call_id", entry.call_id);
    codec::text_member(out, "chat_id", entry.chat_id);
    codec::text_member(out, "peer_public_key", entry.peer_public_key);
    codec::text_member(out, "direction", entry.direction);
    codec::text_member(out, "started_at", entry.started_at);
    codec::text_or_null_member(out, "answered_at", entry.answered_at);
    codec::text_member(out, "ended_at", entry.ended_at);
    codec::text_member(out, "end_reason", entry.end_reason);
    // The duration is written as a JSON number, unlike the other members, which are text or null.
    out.key("duration_seconds");
    out.write_int(entry.duration_seconds);
  });
}

// The two arguments are independent. With no current call and one ended call, current_json stays
// empty and ended_json holds the row's text; both may also be empty.
std::string call_state_payload(const std::optional<ActiveCall>& current,
                               const std::optional<CallLogEntry>& ended) {
  std::optional<std::string> current_json;
  if (current) {
    current_json = active_call_json(*current);
  }
  std::optional<std::string> ended_json;
  if (ended) {
    ended_json = call_log_entry_json(*ended);
  }
  return call_state_changed_payload(current_json, ended_json);
}

}  // namespace halvo::p2p
