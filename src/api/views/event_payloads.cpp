/*
 * Builds each UI event's payload as JSON text in a local string. All but the restore payload have
 * a fixed set of members in a fixed order; that one merges the caller's extra members through a
 * sorted map. Only emit_chat_restore_progress also raises its event; the other payload functions
 * just return the text.
 */
#include "api/views/event_payloads.h"

#include <map>

#include "codec/json_writer.h"

namespace halvo::api {

namespace {

// The key is written even without a text, and null stays distinct from an empty text.
void optional_text_member(codec::JsonWriter& writer, std::string_view key,
                          std::optional<std::string_view> text) {
  writer.key(key);
  if (text) {
    writer.write_string(*text);
  } else {
    writer.write_null();
  }
}

void text_member(codec::JsonWriter& writer, std::string_view key, std::string_view text) {
  writer.key(key);
  writer.write_string(text);
}

}  // namespace

std::string chat_restore_progress_payload(std::string_view chat_id, std::string_view phase,
                                          const codec::Value& extra) {
  std::map<std::string, codec::Value, std::less<>> members;
  members["chat_id"] = codec::Value(chat_id);
  members["phase"] = codec::Value(phase);
  if (extra.is_map()) {
    // Runs after the two fixed members are set, so that an entry of the same name overwrites them:
    // phase "a" with extra {"phase": "b", "done": 3} gives chat_id, done 3, phase "b". Entries
    // whose key is not text cannot name a JSON member and are skipped.
    for (const auto& entry : extra.as_map()) {
      if (const std::string* key = entry.key.text_if()) {
        members[*key] = entry.value;
      }
    }
  }
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  for (const auto& [key, value] : members) {
    writer.key(key);
    // A value the JSON writer cannot take (a map keyed by bytes) is written as null.
    if (codec::json_writable(value)) {
      (void)codec::write_json(value, writer);
    } else {
      // The key is already out, so a value has to follow for the object to stay valid JSON.
      writer.write_null();
    }
  }
  writer.end_object();
  return out;
}

void emit_chat_restore_progress(AppPort& port, std::string_view chat_id, std::string_view phase,
                                const codec::Value& extra) {
  port.emit("chat-restore-progress", chat_restore_progress_payload(chat_id, phase, extra));
}

std::string backup_export_progress_payload(std::string_view stage, std::uint64_t done,
                                           std::uint64_t total) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  writer.key("stage");
  writer.write_string(stage);
  writer.key("done");
  writer.write_uint(done);
  writer.key("total");
  writer.write_uint(total);
  writer.end_object();
  return out;
}

std::string inbox_changed_payload(std::optional<std::string_view> chat_id,
                                  std::optional<std::string_view> message_id) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  optional_text_member(writer, "chatId", chat_id);
  optional_text_member(writer, "messageId", message_id);
  writer.end_object();
  return out;
}

std::string outbox_failed_payload(std::string_view chat_id, std::string_view message_id) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  text_member(writer, "chatId", chat_id);
  text_member(writer, "messageId", message_id);
  text_member(writer, "status", "failed");
  writer.end_object();
  return out;
}

}  // namespace halvo::api
