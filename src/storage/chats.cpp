/*
 * Turns the chat tables into summaries for display and carries out the writes on them. A summary
 * is built in two passes: one query gives a row per chat with counts and newest message, then the
 * member rows are folded in to find contact ids, the self chat and the peer. The list and the
 * single-chat read share the query text and the row readers, so they show a chat alike. Encrypted
 * titles, names and previews that do not open are left empty or absent and do not fail the read.
 * Deletions gather file paths, delete rows, commit, and only then touch the files.
 */
#include "storage/chats.h"

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/chats_internal.h"
#include "storage/contacts.h"
#include "storage/detail/query.h"
#include "storage/identity.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {

namespace detail {

// UNION drops repeats, so a path named by both an attachment and one of its chunks comes back
// once. Both halves reach the chat through messages, so this must run before delete_chat_history
// removes those rows.
core::Result<std::vector<std::string>> chat_attachment_paths(Storage& storage,
                                                             std::string_view chat_id) {
  return query_rows(storage,
                    "SELECT message_attachments.local_rel_path FROM message_attachments "
                    "JOIN messages ON messages.message_id = message_attachments.message_id "
                    "WHERE messages.chat_id = ?1 AND message_attachments.local_rel_path "
                    "IS NOT NULL "
                    "UNION SELECT attachment_chunks.rel_path FROM attachment_chunks "
                    "JOIN message_attachments ON message_attachments.id = "
                    "attachment_chunks.attachment_id "
                    "JOIN messages ON messages.message_id = message_attachments.message_id "
                    "WHERE messages.chat_id = ?1",
                    {chat_id}, text_at_0);
}

// Children go before parents because the subqueries find them through rows deleted later. With
// messages deleted first, the chunk, attachment and receipt deletes would match nothing and leave
// their rows behind. No transaction is opened here, so the steps are atomic only within the
// caller's.
core::Result<void> delete_chat_history(Storage& storage, std::string_view chat_id) {
  HALVO_TRY(storage.execute(
      "DELETE FROM attachment_chunks WHERE attachment_id IN (SELECT message_attachments.id "
      "FROM message_attachments JOIN messages ON messages.message_id = "
      "message_attachments.message_id WHERE messages.chat_id = ?1)",
      {chat_id}));
  HALVO_TRY(
      storage.execute("DELETE FROM message_attachments WHERE message_id IN "
                      "(SELECT message_id FROM messages WHERE chat_id = ?1)",
                      {chat_id}));
  HALVO_TRY(
      storage.execute("DELETE FROM delivery_receipts WHERE message_id IN "
                      "(SELECT message_id FROM messages WHERE chat_id = ?1)",
                      {chat_id}));
  // The outbox, messages and call log carry the chat id themselves and need no subquery.
  HALVO_TRY(storage.execute("DELETE FROM outbox WHERE chat_id = ?1", {chat_id}));
  HALVO_TRY(storage.execute("DELETE FROM messages WHERE chat_id = ?1", {chat_id}));
  HALVO_TRY(storage.execute("DELETE FROM call_log WHERE chat_id = ?1", {chat_id}));
  return {};
}

// The members and the chat row go last, after everything that hangs on the chat. Like
// delete_chat_history, it relies on the caller's transaction.
core::Result<void> delete_chat_completely(Storage& storage, std::string_view chat_id) {
  HALVO_TRY(delete_chat_history(storage, chat_id));
  HALVO_TRY(storage.execute("DELETE FROM chat_members WHERE chat_id = ?1", {chat_id}));
  HALVO_TRY(storage.execute("DELETE FROM chats WHERE id = ?1", {chat_id}));
  return {};
}

}  // namespace detail

namespace {

const core::Logger kLog{"halvo::storage::chats"};

// Wall time and not a monotonic reading, since the text is stored and later compared with stamps
// from earlier runs.
std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

// One row per listed chat with its counts and its newest message that is not deleted (a
// deleted message is an empty tombstone, never a preview). Columns 9-13 are NULL for a chat
// without such a message. The unread count (column 6) is the maintained one: the inbound
// messages later than COALESCE(last_opened_at, '') by COALESCE(received_at, created_at), kept by
// triggers (store_additions.h); a chat without a count row has none.
constexpr std::string_view kChatList =
    "SELECT chats.id, chats.chat_type, chats.title_encrypted, chats.group_id, chats.created_at, "
    "chats.updated_at, "
    "(SELECT unread_count FROM chat_unread_counts WHERE chat_unread_counts.chat_id = chats.id), "
    "chats.pinned_at, "
    "(SELECT COUNT(*) FROM outbox JOIN messages ON messages.message_id = outbox.message_id "
    "WHERE outbox.chat_id = chats.id AND outbox.status = 'failed' AND "
    "messages.deleted_at IS NULL), "
    "newest.encrypted_body, newest.created_at, newest.direction, newest.status, "
    "message_attachments.file_name_encrypted "
    "FROM chats LEFT JOIN messages AS newest ON newest.rowid = (SELECT messages.rowid FROM "
    "messages "
    "WHERE messages.chat_id = chats.id AND messages.deleted_at IS NULL "
    "ORDER BY messages.created_at DESC, messages.message_id DESC LIMIT 1) "
    "LEFT JOIN message_attachments ON message_attachments.message_id = newest.message_id "
    "WHERE chats.chat_type != 'group'";

// kChatList ends inside its WHERE clause, so either an ORDER BY or a further AND can be appended.
// The text is built once, on the first call.
const std::string& chat_list_sql() {
  static const std::string sql = std::string(kChatList) + " ORDER BY chats.updated_at DESC";
  return sql;
}

// The added condition narrows the existing one, so the id of a group chat yields no row, just as
// an unknown id does.
const std::string& one_chat_sql() {
  static const std::string sql = std::string(kChatList) + " AND chats.id = ?1";
  return sql;
}

// The preview: the body as decrypted unless it is blank, then the attachment's file name when
// that decrypts and is not blank, else the blank body. A body that does not open (a row sealed
// under another key) leaves the preview empty rather than failing the chat: one such row would
// otherwise blank the whole list. `unreadable` counts those rows.
core::Result<void> fill_newest_message(const Statement& row, core::ByteView key, ChatSummary& chat,
                                       std::size_t& unreadable) {
  // NULL here means the join found no undeleted message, and the four last_message fields stay
  // unset. The view is used only while the statement stands on this row.
  HALVO_TRY_ASSIGN(const auto body_encrypted, row.column_optional_text_view(9));
  if (!body_encrypted) {
    return {};
  }
  HALVO_TRY_ASSIGN(auto created_at, row.column_text(10));
  HALVO_TRY_ASSIGN(auto direction, row.column_text(11));
  HALVO_TRY_ASSIGN(auto status, row.column_text(12));
  HALVO_TRY_ASSIGN(auto file_name_encrypted, row.column_optional_text(13));
  auto body = crypto::decrypt_field(key, *body_encrypted);
  if (!body) {
    ++unreadable;
  }
  std::string preview = body ? std::move(*body) : std::string();
  // The file name stands in only for a body that opened and is blank: a body of two spaces with
  // the file "a.png" previews as "a.png", while "hi" stays "hi". A body that did not open stays
  // empty even when there is a file name.
  if (body && core::trim_unicode(preview).empty() && file_name_encrypted) {
    auto name = crypto::decrypt_field(key, *file_name_encrypted);
    if (name && !core::trim_unicode(*name).empty()) {
      preview = std::move(*name);
    }
  }
  // Set even when the body did not open, so an empty text means an unreadable or blank message and
  // an absent one means no message at all.
  chat.last_message_text = std::move(preview);
  chat.last_message_at = std::move(created_at);
  chat.last_message_direction = std::move(direction);
  chat.last_message_status = std::move(status);
  return {};
}

// Group chats count as existing here, unlike in kChatList, so the callers of this check accept
// their ids too.
core::Result<bool> chat_exists(Storage& storage, std::string_view chat_id) {
  return detail::query_has_row(storage, "SELECT 1 FROM chats WHERE id = ?1", {chat_id});
}

// Logs once for a listing whose previews did not all open.
void warn_unreadable_previews(std::size_t unreadable, std::string_view first_chat_id) {
  // The count covers the whole listing but only the first affected chat is named, which keeps a
  // store full of unreadable rows to a single log line.
  if (unreadable == 0) {
    return;
  }
  log_warn(
      kLog, "chat preview could not be decrypted; shown empty",
      {{"chats", static_cast<std::uint64_t>(unreadable)}, {"chat_id", std::string(first_chat_id)}});
}

// One row of the chat list query, without its members.
core::Result<ChatSummary> read_summary_row(const Statement& row, core::ByteView storage_key,
                                           std::size_t& unreadable) {
  ChatSummary chat;
  // The positions follow the SELECT list of kChatList; a column added there in the middle shifts
  // the numbers here and in fill_newest_message.
  HALVO_TRY_ASSIGN(auto id, row.column_text(0));
  HALVO_TRY_ASSIGN(auto type, row.column_text(1));
  HALVO_TRY_ASSIGN(auto title, row.column_optional_text(2));
  HALVO_TRY_ASSIGN(auto group_id, row.column_optional_text(3));
  HALVO_TRY_ASSIGN(auto created_at, row.column_text(4));
  HALVO_TRY_ASSIGN(auto updated_at, row.column_text(5));
  // NULL when the chat has no count row, which becomes 0 below. The failed count comes from COUNT
  // and is 0 by itself when nothing matches.
  HALVO_TRY_ASSIGN(auto unread, row.column_optional_int(6));
  HALVO_TRY_ASSIGN(auto pinned_at, row.column_optional_text(7));
  HALVO_TRY_ASSIGN(auto failed, row.column_optional_int(8));
  chat.id = std::move(id);
  chat.chat_type = std::move(type);
  if (title) {
    // A stored title that does not open becomes the empty text, while a chat without a stored
    // title keeps none. Such a failure is not added to unreadable, which counts previews only.
    auto clear = crypto::decrypt_field(storage_key, *title);
    chat.title = clear ? std::move(*clear) : std::string();
  }
  chat.group_id = std::move(group_id);
  chat.created_at = std::move(created_at);
  chat.updated_at = std::move(updated_at);
  chat.unread_count = unread.value_or(0);
  chat.pinned_at = std::move(pinned_at);
  chat.failed_count = failed.value_or(0);
  HALVO_TRY(fill_newest_message(row, storage_key, chat, unreadable));
  return chat;
}

// A chat's member with, when it is a contact, what the chat's row shows of that contact. The
// member read of the list and of one chat; the contact columns are NULL for a member that is
// no contact.
struct MemberRow {
  // Lets the list read assign rows that arrive for all chats at once; the single-chat read has
  // already filtered by chat.
  std::string chat_id;
  std::optional<std::string> contact_id;
  std::string public_key;
  std::optional<std::string> name_encrypted;
  std::optional<std::string> trust_status;
  // Also serves as the sign that a contact was joined: add_member considers only members with this
  // stamp as peer.
  std::optional<std::string> contact_updated_at;
  bool has_avatar = false;
};

// The LEFT JOIN keeps members that are no contact. The photo is only tested for presence, so its
// encrypted bytes are not loaded for the list. The text has no WHERE or ORDER BY, so the
// single-chat read can append its own.
constexpr std::string_view kMembers =
    "SELECT chat_members.chat_id, chat_members.contact_id, chat_members.public_key, "
    "contacts.display_name_encrypted, contacts.trust_status, contacts.updated_at, "
    "contacts.peer_avatar_jpeg_encrypted IS NOT NULL FROM chat_members "
    "LEFT JOIN contacts ON contacts.id = chat_members.contact_id";

core::Result<MemberRow> read_member_row(const Statement& row) {
  MemberRow member;
  HALVO_TRY_ASSIGN(member.chat_id, row.column_text(0));
  HALVO_TRY_ASSIGN(member.contact_id, row.column_optional_text(1));
  HALVO_TRY_ASSIGN(member.public_key, row.column_text(2));
  HALVO_TRY_ASSIGN(member.name_encrypted, row.column_optional_text(3));
  HALVO_TRY_ASSIGN(member.trust_status, row.column_optional_text(4));
  HALVO_TRY_ASSIGN(member.contact_updated_at, row.column_optional_text(5));
  // IS NOT NULL yields 0 or 1, so the fallback value is only there to unwrap the optional.
  HALVO_TRY_ASSIGN(auto has_avatar, row.column_optional_int(6));
  member.has_avatar = has_avatar.value_or(0) != 0;
  return member;
}

// Adds the member to its chat: its contact id, whether it makes the chat the self chat, and
// whether its contact is the direct chat's peer so far. The peer is the contact the contact
// list shows first (latest updated; the earlier member on a tie), as the page picks it.
void add_member(ChatSummary& chat, MemberRow& member, const std::optional<std::string>& own_key,
                const MemberRow*& peer) {
  // The id is moved out of the row, so later steps must not read member.contact_id; the peer
  // choice below relies on contact_updated_at instead.
  if (member.contact_id) {
    chat.member_contact_ids.push_back(std::move(*member.contact_id));
  }
  // Other chat types get only their contact ids, without a self flag or a peer.
  if (chat.chat_type != "direct") {
    return;
  }
  // Without an identity there is no own key, and no chat is marked as the self chat.
  if (own_key && member.public_key == *own_key) {
    chat.is_self_chat = true;
  }
  // The strict comparison keeps the earlier member on a tie: with stamps 3, 5, 5 the second member
  // is the peer. Reading the current peer's stamp is sound because only members that have one get
  // this far.
  if (member.contact_updated_at &&
      (peer == nullptr || *member.contact_updated_at > *peer->contact_updated_at)) {
    // Points into the caller's member vector, which must neither grow nor be destroyed before
    // fill_peer has run.
    peer = &member;
  }
}

// The peer's name, trust state and whether it has a photo on the chat. A name that does not
// decrypt is left out (the page then names the chat as it does without a contact).
void fill_peer(ChatSummary& chat, const MemberRow* peer, core::ByteView storage_key) {
  // Without a peer the name and trust state stay none and the avatar flag stays false.
  if (peer == nullptr) {
    return;
  }
  if (peer->name_encrypted) {
    // A failure here affects the name alone; trust state and avatar are still set below.
    if (auto name = crypto::decrypt_field(storage_key, *peer->name_encrypted)) {
      chat.peer_display_name = std::move(*name);
    }
  }
  chat.peer_trust_status = peer->trust_status;
  chat.peer_has_avatar = peer->has_avatar;
}

}  // namespace

core::Result<void> require_chat(Storage& storage, std::string_view chat_id) {
  HALVO_TRY_ASSIGN(bool exists, chat_exists(storage, chat_id));
  if (!exists) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  return {};
}

core::Result<ChatSummary> find_chat_summary(Storage& storage, core::ByteView storage_key,
                                            std::string_view chat_id) {
  HALVO_TRY_ASSIGN(auto statement, detail::prepare_bound(storage, one_chat_sql(), {chat_id}));
  std::size_t unreadable = 0;
  // The row reader adds to unreadable by reference, so the count is complete once the rows are
  // collected. For a single chat it is 0 or 1.
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::collect_rows(
          statement,
          [&](const Statement& row) { return read_summary_row(row, storage_key, unreadable); }, 1));
  if (rows.empty()) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  warn_unreadable_previews(unreadable, chat_id);
  ChatSummary chat = std::move(rows.front());
  HALVO_TRY_ASSIGN(auto own_key, identity_public_key(storage));
  // The rowid order settles which member wins a tie in add_member and the order of
  // member_contact_ids.
  static const std::string members_sql =
      std::string(kMembers) + " WHERE chat_members.chat_id = ?1 ORDER BY chat_members.rowid";
  HALVO_TRY_ASSIGN(auto members,
                   detail::query_rows(storage, members_sql, {chat_id}, read_member_row));
  // Refers into members, which stays in scope until after fill_peer.
  const MemberRow* peer = nullptr;
  for (auto& member : members) {
    add_member(chat, member, own_key, peer);
  }
  fill_peer(chat, peer, storage_key);
  return chat;
}

core::Result<ChatKind> find_chat_kind(Storage& storage, std::string_view chat_id) {
  HALVO_TRY_ASSIGN(
      auto type, detail::query_first_text(
                     storage, "SELECT chat_type FROM chats WHERE id = ?1 AND chat_type != 'group'",
                     {chat_id}));
  if (!type) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  ChatKind kind{std::move(*type), false};
  // Only a direct chat can be the self chat, so other types skip the identity and member queries.
  if (kind.chat_type == "direct") {
    HALVO_TRY_ASSIGN(auto own_key, identity_public_key(storage));
    if (own_key) {
      // The same test as in add_member, put to the database so that no member rows have to be
      // read.
      HALVO_TRY_ASSIGN(
          kind.is_self_chat,
          detail::query_has_row(storage,
                                "SELECT 1 FROM chat_members WHERE chat_id = ?1 AND public_key = ?2",
                                {chat_id, *own_key}));
    }
  }
  return kind;
}

core::Result<std::vector<ChatSummary>> list_chat_summaries(Storage& storage,
                                                           core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(auto own_key, identity_public_key(storage));
  // Sized up front: each summary is large, and growing the vector would move every one.
  HALVO_TRY_ASSIGN(
      const std::int64_t listed,
      detail::query_count(storage, "SELECT COUNT(*) FROM chats WHERE chat_type != 'group'", {}));
  HALVO_TRY_ASSIGN(auto list_statement, detail::prepare_bound(storage, chat_list_sql(), {}));
  std::size_t unreadable = 0;
  std::string first_unreadable;
  HALVO_TRY_ASSIGN(auto chats, detail::collect_rows(
                                   list_statement,
                                   [&](const Statement& row) -> core::Result<ChatSummary> {
                                     // Taken before the read so that the step from zero can be
                                     // seen. If A opens and B and C do not, before is 0, 0 and 1,
                                     // and B is the one remembered.
                                     const std::size_t before = unreadable;
                                     HALVO_TRY_ASSIGN(
                                         auto chat, read_summary_row(row, storage_key, unreadable));
                                     if (before == 0 && unreadable > 0) {
                                       first_unreadable = chat.id;
                                     }
                                     return chat;
                                   },
                                   static_cast<std::size_t>(listed)));
  warn_unreadable_previews(unreadable, first_unreadable);
  // Members of every chat in one pass, in the table's order, with their contacts.
  HALVO_TRY_ASSIGN(auto members, detail::query_rows(storage, kMembers, {}, read_member_row));
  // The keys are views of the ids inside chats, so the map is valid only while no summary moves.
  // It is last used in the member loop, ahead of the reordering.
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(chats.size());
  for (std::size_t i = 0; i < chats.size(); ++i) {
    by_id.emplace(chats[i].id, i);
  }
  // Parallel to chats by position, so peers have to be applied before the summaries are put in
  // display order.
  std::vector<const MemberRow*> peers(chats.size(), nullptr);
  for (auto& member : members) {
    const auto found = by_id.find(member.chat_id);
    // The member query has no filter, so it also returns members of group chats, which are not in
    // the list.
    if (found == by_id.end()) {
      continue;
    }
    add_member(chats[found->second], member, own_key, peers[found->second]);
  }
  // A separate loop, because a chat's peer is settled only after its last member has been seen. It
  // also means one name is decrypted per chat and not one per contact.
  for (std::size_t i = 0; i < chats.size(); ++i) {
    fill_peer(chats[i], peers[i], storage_key);
  }
  // Sorted by position, then moved once into place: each summary is large.
  std::vector<std::size_t> order(chats.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  // With D the self chat, B pinned at 3, C pinned at 5 and A unpinned, the order is D, C, B, A,
  // whatever their update times. Chats equal in all keys keep the order the query gave them.
  std::stable_sort(order.begin(), order.end(), [&chats](std::size_t left, std::size_t right) {
    const ChatSummary& a = chats[left];
    const ChatSummary& b = chats[right];
    if (a.is_self_chat != b.is_self_chat) {
      return a.is_self_chat;
    }
    if (a.pinned_at.has_value() != b.pinned_at.has_value()) {
      return a.pinned_at.has_value();
    }
    // Past the previous test both chats are pinned or neither is, so checking a alone is enough to
    // read both stamps.
    if (a.pinned_at && *a.pinned_at != *b.pinned_at) {
      return *a.pinned_at > *b.pinned_at;
    }
    // Reached when both chats are unpinned or their pin stamps are equal.
    return a.updated_at > b.updated_at;
  });
  // Applied in place, one cycle of the permutation at a time.
  for (std::size_t start = 0; start < order.size(); ++start) {
    // Either the summary already stands in its place or an earlier cycle put it there.
    if (order[start] == start) {
      continue;
    }
    ChatSummary held = std::move(chats[start]);
    std::size_t at = start;
    // The cycle closes when the next source is the start, whose summary was moved out and is in
    // held.
    while (order[at] != start) {
      const std::size_t from = order[at];
      chats[at] = std::move(chats[from]);
      // Marks the place as done, so the outer loop does not walk the same cycle again.
      order[at] = at;
      at = from;
    }
    chats[at] = std::move(held);
    order[at] = at;
  }
  return chats;
}

core::Result<ChatSummary> ensure_direct_chat(Storage& storage, core::ByteView storage_key,
                                             std::string_view contact_id,
                                             const core::Clock& clock) {
  // The lookup and the inserts share one transaction, so finding no chat and creating it form one
  // step, and a chat row without its member row is not committed.
  HALVO_TRY_ASSIGN(auto tx, AtomicWrite::begin(storage, "ensure_direct_chat"));
  HALVO_TRY_ASSIGN(auto existing, direct_chat_id_by_contact(storage, contact_id));
  std::string chat_id;
  if (existing) {
    chat_id = std::move(*existing);
  } else {
    HALVO_TRY_ASSIGN(auto public_key,
                     detail::query_first_text(
                         storage, "SELECT public_key FROM contacts WHERE id = ?1", {contact_id}));
    // Nothing has been inserted at this point, so an unknown contact leaves the store unchanged.
    if (!public_key) {
      return core::fail(core::AppErrorKind::ContactNotFound);
    }
    chat_id = core::new_uuid_v4();
    // One reading serves the chat and its member, so their created_at values and the chat's
    // updated_at are equal.
    const auto now = now_text(clock);
    HALVO_TRY(
        storage.execute("INSERT INTO chats(id, chat_type, created_at, updated_at) "
                        "VALUES (?1, 'direct', ?2, ?2)",
                        {chat_id, now}));
    // The contact's key is copied into the member row, which is where the self-chat test and the
    // route query look for it.
    HALVO_TRY(storage.execute(
        "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'member', ?5)",
        {core::new_uuid_v4(), chat_id, contact_id, *public_key, now}));
  }
  HALVO_TRY(tx.commit());
  // Read after the commit: an error from here reaches the caller although the chat has been
  // created, and a repeated call then finds it.
  return find_chat_summary(storage, storage_key, chat_id);
}

core::Result<void> update_chat_pinned(Storage& storage, std::string_view chat_id, bool pinned,
                                      const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto exists, chat_exists(storage, chat_id));
  if (!exists) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  // Left empty, this clears the column, which unpins the chat. Pinning a pinned chat again takes a
  // new stamp and so moves it ahead of the other pins. updated_at is not touched in either case.
  std::optional<std::string> pinned_at;
  if (pinned) {
    pinned_at = now_text(clock);
  }
  HALVO_TRY(storage.execute("UPDATE chats SET pinned_at = ?1 WHERE id = ?2", {pinned_at, chat_id}));
  return {};
}

core::Result<void> update_chat_opened_at(Storage& storage, std::string_view chat_id,
                                         const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE chats SET last_opened_at = ?1 WHERE id = ?2",
                                   {now_text(clock), chat_id}));
  // SQLite counts the rows an UPDATE matches even when the value stays the same, so zero means
  // that no chat has this id. This spares a separate lookup.
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  return {};
}

core::Result<void> delete_chat_rows(Storage& storage, const std::filesystem::path& profile_dir,
                                    std::string_view chat_id) {
  // Immediate takes the write lock at the start, so no other connection can add an attachment
  // between the reading of the paths and the deletion.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(auto exists, chat_exists(storage, chat_id));
  if (!exists) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  // Once the rows are gone, nothing in the store would tell which files belonged to the chat.
  HALVO_TRY_ASSIGN(auto paths, detail::chat_attachment_paths(storage, chat_id));
  HALVO_TRY(detail::delete_chat_completely(storage, chat_id));
  HALVO_TRY(tx.commit());
  // Only after the commit: a failed commit keeps the rows, and their files must still be there. A
  // stop between the two steps leaves stray files and not rows that point to missing ones.
  remove_attachment_files(profile_dir, paths);
  return {};
}

core::Result<void> delete_chat_history_rows(Storage& storage,
                                            const std::filesystem::path& profile_dir,
                                            std::string_view chat_id, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY_ASSIGN(auto exists, chat_exists(storage, chat_id));
  if (!exists) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  HALVO_TRY_ASSIGN(auto paths, detail::chat_attachment_paths(storage, chat_id));
  const auto now = now_text(clock);
  HALVO_TRY(detail::delete_chat_history(storage, chat_id));
  // The chat stays listed, and the new stamp moves it up among the chats of its own group in the
  // list.
  HALVO_TRY(storage.execute("UPDATE chats SET updated_at = ?1 WHERE id = ?2", {now, chat_id}));
  HALVO_TRY(tx.commit());
  remove_attachment_files(profile_dir, paths);
  return {};
}

core::Result<ChatTransportPeers> chat_transport_peers(Storage& storage, std::string_view chat_id) {
  // Unlike find_chat_kind, this does not exclude groups, so a group's id returns its type and
  // peers.
  HALVO_TRY_ASSIGN(auto type,
                   detail::query_optional_row(storage, "SELECT chat_type FROM chats WHERE id = ?1",
                                              {chat_id}, detail::text_at_0));
  if (!type) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  ChatTransportPeers result;
  result.chat_type = std::move(*type);
  // The inner join drops members that are no contact. An empty list is a valid answer, for
  // instance when the only contact is blocked. Names stay encrypted because no storage key is
  // passed in.
  HALVO_TRY_ASSIGN(
      auto peers,
      detail::query_rows(storage,
                         "SELECT contacts.peer_id, contacts.display_name_encrypted "
                         "FROM chat_members JOIN contacts ON contacts.id = "
                         "chat_members.contact_id WHERE chat_members.chat_id = ?1 AND "
                         "contacts.trust_status != 'blocked'",
                         {chat_id}, [](const Statement& row) -> core::Result<ChatTransportPeer> {
                           HALVO_TRY_ASSIGN(auto peer, row.column_text(0));
                           HALVO_TRY_ASSIGN(auto name, row.column_text(1));
                           return ChatTransportPeer{std::move(peer), std::move(name)};
                         }));
  result.peers = std::move(peers);
  return result;
}

// MAX over no matching rows yields a single NULL, which comes back as none; an unknown chat looks
// the same. The result is the time the message was created, not the time it was read.
core::Result<std::optional<std::string>> query_chat_last_read_inbound(Storage& storage,
                                                                      std::string_view chat_id) {
  return detail::query_first_text(storage,
                                  "SELECT MAX(created_at) FROM messages WHERE chat_id = ?1 AND "
                                  "direction = 'inbound' AND read_at IS NOT NULL",
                                  {chat_id});
}

core::Result<std::optional<std::pair<std::string, std::string>>> query_chat_member_routes(
    Storage& storage, std::string_view chat_id, std::string_view own_public_key) {
  using Pair = std::pair<std::string, std::string>;
  // There is no ORDER BY, so with several other members it is not fixed which one is returned. The
  // self chat yields none when its only member has the own key. A blocked contact is not filtered
  // out here, unlike in chat_transport_peers.
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::query_rows(storage,
                         "SELECT contacts.peer_id, contacts.known_multiaddrs FROM "
                         "chat_members JOIN contacts ON contacts.id = chat_members.contact_id "
                         "WHERE chat_members.chat_id = ?1 AND chat_members.public_key != ?2 "
                         "LIMIT 1",
                         {chat_id, own_public_key}, [](const Statement& row) -> core::Result<Pair> {
                           HALVO_TRY_ASSIGN(auto peer, row.column_text(0));
                           HALVO_TRY_ASSIGN(auto routes, row.column_text(1));
                           return Pair{std::move(peer), std::move(routes)};
                         }));
  if (rows.empty()) {
    return std::optional<Pair>();
  }
  return std::optional<Pair>(std::move(rows.front()));
}

}  // namespace halvo::storage
