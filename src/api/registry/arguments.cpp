/*
 * Supplies the parts of read_args that do not depend on the record type: the rejection texts and
 * the step from a call's body to a map of members. The reason functions produce only the inner
 * part of a message, which read_args then wraps with invalid_args_text. A body that holds no JSON
 * object is not an error at this level; it becomes an empty map, and the member lookup decides
 * what that means.
 */
#include "api/registry/arguments.h"

namespace halvo::api {

// `reason` is either one of the two texts built below or the codec's own error text for a member
// that was found but could not be read.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// Names the command and key again although the wrapper does too. For key `id` of command `c` the
// full rejection reads: invalid args `id` for command `c`: command c missing required key id.
std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

// read_args uses this before any lookup and for the first member only, even when that member could
// be absent.
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

namespace detail {

// The reference returned points into `body`, into `parsed` or at a static map, depending on the
// body. The caller must therefore keep both arguments alive and unchanged while it reads members,
// as read_args does by holding `parsed` as a local of its own.
const codec::Value& argument_object(const shell::InvokeBody& body, codec::Value& parsed) {
  // Static because a reference to it is returned; a local map would be gone by the time the caller
  // looked up its first member. It is const and shared by every call.
  static const codec::Value kNoMembers = codec::Value::map();
  if (const auto* value = std::get_if<codec::Value>(&body)) {
    // For an array or a number the lookups then find nothing: optional members stay none, and the
    // first required one is reported as missing.
    return value->is_map() ? *value : kNoMembers;
  }
  const auto* text = std::get_if<std::string>(&body);
  // A body that is neither a value nor a text ends here. read_args turns raw bytes away earlier,
  // with a message of their own.
  if (text == nullptr) {
    return kNoMembers;
  }
  auto read = codec::parse_json_value(*text);
  // Text that does not parse is treated like JSON that is not an object, so the parse error is not
  // passed on; the caller sees a missing key at most. `!read` has to come first, because a failed
  // result holds no value to ask for is_map().
  if (!read || !read->is_map()) {
    return kNoMembers;
  }
  // `read` ends with this function, so the value moves into the caller's storage before a
  // reference to it is returned.
  parsed = std::move(*read);
  return parsed;
}

}  // namespace detail

// The empty member list makes read_args return before it looks at the body, so a command with this
// record accepts any payload, even bytes. The table is built on the first call and stays for the
// rest of the program, which lets callers hold the reference.
const codec::RecordTable<NoArgs>& NoArgs::codec_table() {
  static const codec::RecordTable<NoArgs> table{"NoArgs", {}};
  return table;
}

}  // namespace halvo::api
