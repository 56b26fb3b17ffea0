#include "p2p/calls/call_records_json.h"

#include "codec/json_writer.h"
#include "p2p/events/ui_events.h"

namespace halvo::p2p {

namespace {

void text(codec::JsonWriter& out, std::string_view name, std::string_view value) {
  out.key(name);
  out.write_string(value);
}

void text_or_null(codec::JsonWriter& out, std::string_view name,
                  const std::optional<std::string>& value) {
  out.key(name);
  if (value) {
    out.write_string(*value);
  } else {
    out.write_null();
  }
}

}  // namespace

std::string active_call_json(const ActiveCall& call) {
  std::string json;
  codec::JsonWriter out(json);
  out.begin_object();
  text(out, "call_id", call.call_id);
  text(out, "chat_id", call.chat_id);
  text(out, "peer_public_key", call.peer_public_key);
  text(out, "peer_device_peer_id", call.peer_device_peer_id);
  text(out, "direction", call.direction);
  text(out, "state", call.state);
  text(out, "started_at", call.started_at);
  text_or_null(out, "answered_at", call.answered_at);
  text_or_null(out, "remote_sdp", call.remote_sdp);
  text_or_null(out, "error", call.error);
  out.end_object();
  return json;
}

std::string call_log_entry_json(const CallLogEntry& entry) {
  std::string json;
  codec::JsonWriter out(json);
  out.begin_object();
  text(out, "call_id", entry.call_id);
  text(out, "chat_id", entry.chat_id);
  text(out, "peer_public_key", entry.peer_public_key);
  text(out, "direction", entry.direction);
  text(out, "started_at", entry.started_at);
  text_or_null(out, "answered_at", entry.answered_at);
  text(out, "ended_at", entry.ended_at);
  text(out, "end_reason", entry.end_reason);
  out.key("duration_seconds");
  out.write_int(entry.duration_seconds);
  out.end_object();
  return json;
}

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
