// Reading a command's arguments from its call: one argument record per command, declared with
// the codec's member tables under the camelCase keys, read from the call's JSON object.
//
//   struct UnlockArgs {
//     std::string profile_id;
//     static const codec::RecordTable<UnlockArgs>& codec_table();  // field("profileId")
//   };
//   auto args = read_args<UnlockArgs>(request);  // or the rejection text
//
// Rules: members are looked up by exact key in declaration order and the first one that
// cannot be read ends the reading with its rejection text; members the record does not name
// are ignored; a std::optional member that is absent or null is none; a payload that is JSON
// but not an object holds no members; a raw byte payload fails at the first member. A record
// without members never reads the payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "codec/value.h"
#include "shell/shell.h"

namespace halvo::api {

// "invalid args `key` for command `command`: reason".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
// "command C missing required key K".
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
// "command C expected a value for key K but the IPC call used a bytes payload".
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view key);

namespace detail {
// The call's members as a map value: the object the body holds or its text parses to, or an
// empty map for anything else. A text is parsed into `parsed`; a value the back end parsed is
// read where it is.
[[nodiscard]] const codec::Value& argument_object(const shell::InvokeBody& body,
                                                  codec::Value& parsed);
}  // namespace detail

// The arguments, or the rejection text (a plain text; the caller sends it as a JSON string).
template <codec::Record R>
[[nodiscard]] std::expected<R, std::string> read_args(const shell::InvokeRequest& request) {
  const auto& members = R::codec_table().members();
  R out{};
  if (members.empty()) {
    return out;
  }
  if (std::holds_alternative<core::Bytes>(request.body)) {
    return std::unexpected(invalid_args_text(
        members[0].name, request.command, bytes_payload_reason(request.command, members[0].name)));
  }
  codec::Value parsed;
  const codec::Value& object = detail::argument_object(request.body, parsed);
  for (const auto& member : members) {
    const codec::Value* value = object.find(member.name);
    if (value == nullptr) {
      if (member.may_be_absent()) {
        continue;
      }
      return std::unexpected(invalid_args_text(member.name, request.command,
                                               missing_key_reason(request.command, member.name)));
    }
    if (auto read = member.read_value(*value, out); !read) {
      return std::unexpected(invalid_args_text(member.name, request.command, read.error().text()));
    }
  }
  return out;
}

// The record of a command without arguments.
struct NoArgs {
  static const codec::RecordTable<NoArgs>& codec_table();
};

}  // namespace halvo::api
