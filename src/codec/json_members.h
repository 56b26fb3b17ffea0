// Object members written in one call on a JsonWriter: a text, an optional text that is either
// left out or written as null when absent, a ready-made JSON text or null; and a whole object as
// text, its members written by a callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/json_writer.h"

namespace halvo::codec {

inline void text_member(JsonWriter& out, std::string_view name, std::string_view value) {
  out.key(name);
  out.write_string(value);
}

// No member at all when the value is absent.
inline void optional_text_member(JsonWriter& out, std::string_view name,
                                 const std::optional<std::string>& value) {
  if (value) {
    text_member(out, name, *value);
  }
}

// The member with null when the value is absent.
inline void text_or_null_member(JsonWriter& out, std::string_view name,
                                const std::optional<std::string>& value) {
  out.key(name);
  if (value) {
    out.write_string(*value);
  } else {
    out.write_null();
  }
}

// The member with a JSON text as it is, or null when absent.
inline void raw_or_null_member(JsonWriter& out, std::string_view name,
                               const std::optional<std::string>& json) {
  out.key(name);
  if (json) {
    out.write_raw(*json);
  } else {
    out.write_null();
  }
}

// One JSON object as text: `members(out)` writes what stands between the braces.
template <class Members>
std::string object_json(Members&& members) {
  std::string json;
  JsonWriter out(json);
  out.begin_object();
  members(out);
  out.end_object();
  return json;
}

}  // namespace halvo::codec
