// Argument records that several command groups read the same way, so that one key name serves
// every command that takes it.
#pragma once

#include <string>

#include "codec/members.h"

namespace halvo::api {

// {"enabled": bool} of the on/off switches.
struct EnabledArgs {
  bool enabled = false;
  static const codec::RecordTable<EnabledArgs>& codec_table() {
    static const codec::RecordTable<EnabledArgs> table{
        "EnabledArgs", {codec::field<&EnabledArgs::enabled>("enabled")}};
    return table;
  }
};

// {"chatId": string} of the commands on one chat.
struct ChatIdArgs {
  std::string chat_id;
  static const codec::RecordTable<ChatIdArgs>& codec_table() {
    static const codec::RecordTable<ChatIdArgs> table{
        "ChatIdArgs", {codec::field<&ChatIdArgs::chat_id>("chatId")}};
    return table;
  }
};

// {"contactId": string} of the commands on one contact.
struct ContactIdArgs {
  std::string contact_id;
  static const codec::RecordTable<ContactIdArgs>& codec_table() {
    static const codec::RecordTable<ContactIdArgs> table{
        "ContactIdArgs", {codec::field<&ContactIdArgs::contact_id>("contactId")}};
    return table;
  }
};

// {"messageId": string} of the commands on one message.
struct MessageIdArgs {
  std::string message_id;
  static const codec::RecordTable<MessageIdArgs>& codec_table() {
    static const codec::RecordTable<MessageIdArgs> table{
        "MessageIdArgs", {codec::field<&MessageIdArgs::message_id>("messageId")}};
    return table;
  }
};

// {"path": string} of the commands that read a file the user picked.
struct PathArgs {
  std::string path;
  static const codec::RecordTable<PathArgs>& codec_table() {
    static const codec::RecordTable<PathArgs> table{"PathArgs",
                                                    {codec::field<&PathArgs::path>("path")}};
    return table;
  }
};

// {"text": string} of the commands that take one text.
struct TextArgs {
  std::string text;
  static const codec::RecordTable<TextArgs>& codec_table() {
    static const codec::RecordTable<TextArgs> table{"TextArgs",
                                                    {codec::field<&TextArgs::text>("text")}};
    return table;
  }
};

}  // namespace halvo::api
