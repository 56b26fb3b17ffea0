// The chat list and the operations on `chats` and `chat_members`: listing summaries in display
// order, finding or creating the direct chat with a contact, pinning, the opened stamp,
// deletion, clearing the history with its attachment files, a chat's transport peers and the two
// queries of read marking.
//
// Every function runs on the caller's Storage; database failures are Internal with SQLite's
// text, an unknown chat id is ChatNotFound (except the two read-marking queries, which give
// none). Group chats are never listed here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

struct ChatSummary {
  std::string id;
  std::string chat_type;
  std::optional<std::string> title;  // the empty text when the stored title does not decrypt
  std::optional<std::string> group_id;
  std::vector<std::string> member_contact_ids;
  std::string created_at;
  std::string updated_at;
  std::int64_t unread_count = 0;
  std::int64_t failed_count = 0;
  // The newest message that is not deleted (none when the chat has no such message).
  std::optional<std::string> last_message_text;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_message_direction;
  std::optional<std::string> last_message_status;
  bool is_self_chat = false;
  std::optional<std::string> pinned_at;
  // A direct chat's contact as its row shows it, so that the list can be drawn before the
  // contacts are read: of the members that are contacts, the latest updated (the one first in
  // the contact list). None for a chat without such a member; the name is none, too, when it
  // does not decrypt.
  std::optional<std::string> peer_display_name;
  std::optional<std::string> peer_trust_status;
  bool peer_has_avatar = false;

  friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

struct ChatTransportPeer {
  std::string peer_id;
  std::string display_name_encrypted;  // still encrypted

  friend bool operator==(const ChatTransportPeer&, const ChatTransportPeer&) = default;
};

struct ChatTransportPeers {
  std::string chat_type;
  std::vector<ChatTransportPeer> peers;
};

// Every chat but groups: the note-to-self chat first, then pinned chats (latest pin first),
// then the rest, latest updated first. A newest-message body that does not decrypt leaves that
// chat's preview empty (its time, direction and status stay) and is logged once per listing;
// the other chats are listed as ever.
[[nodiscard]] core::Result<std::vector<ChatSummary>> list_chat_summaries(
    Storage& storage, core::ByteView storage_key);

// Nothing when a chat has that id, else ChatNotFound (for the commands that would otherwise
// answer an unknown chat with an empty result).
[[nodiscard]] core::Result<void> require_chat(Storage& storage, std::string_view chat_id);

// One chat of that list by id, read on its own (its members in table order, as in the list);
// ChatNotFound for an unknown id or a group chat.
[[nodiscard]] core::Result<ChatSummary> find_chat_summary(Storage& storage,
                                                          core::ByteView storage_key,
                                                          std::string_view chat_id);

// What sending into a chat needs to know of it: its type and whether it is the self chat (a
// direct chat whose member is the profile's own key), without the summary's counts, newest
// message and decryption. ChatNotFound for an unknown id or a group chat, as find_chat_summary.
struct ChatKind {
  std::string chat_type;
  bool is_self_chat = false;
};
[[nodiscard]] core::Result<ChatKind> find_chat_kind(Storage& storage, std::string_view chat_id);

// The contact's direct chat, created (chat row and member row in one transaction) when it has
// none. ContactNotFound for an unknown contact.
[[nodiscard]] core::Result<ChatSummary> ensure_direct_chat(
    Storage& storage, core::ByteView storage_key, std::string_view contact_id,
    const core::Clock& clock = core::SystemClock::instance());

// Pins (at now) or unpins the chat.
[[nodiscard]] core::Result<void> update_chat_pinned(
    Storage& storage, std::string_view chat_id, bool pinned,
    const core::Clock& clock = core::SystemClock::instance());

// Stamps last_opened_at, against which unread_count counts.
[[nodiscard]] core::Result<void> update_chat_opened_at(
    Storage& storage, std::string_view chat_id,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes the chat with its members, messages, outbox rows, attachment rows, delivery receipts
// and call-log rows in one transaction, then its attachment files.
[[nodiscard]] core::Result<void> delete_chat_rows(Storage& storage,
                                                  const std::filesystem::path& profile_dir,
                                                  std::string_view chat_id);

// The same deletions without the chat row and its members, then stamps updated_at; the files
// are removed only after the commit.
[[nodiscard]] core::Result<void> delete_chat_history_rows(
    Storage& storage, const std::filesystem::path& profile_dir, std::string_view chat_id,
    const core::Clock& clock = core::SystemClock::instance());

// The chat type and the peers of its members' contacts that are not blocked.
[[nodiscard]] core::Result<ChatTransportPeers> chat_transport_peers(Storage& storage,
                                                                    std::string_view chat_id);

// The newest created_at of the chat's inbound messages that are read; none when there is none.
[[nodiscard]] core::Result<std::optional<std::string>> query_chat_last_read_inbound(
    Storage& storage, std::string_view chat_id);

// (peer_id, known_multiaddrs JSON text) of one member contact whose key is not the own key.
[[nodiscard]] core::Result<std::optional<std::pair<std::string, std::string>>>
query_chat_member_routes(Storage& storage, std::string_view chat_id,
                         std::string_view own_public_key);

}  // namespace halvo::storage
