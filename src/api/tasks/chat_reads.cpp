#include "api/tasks/chat_reads.h"

#include <algorithm>
#include <chrono>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/kept_reads.h"
#include "api/commands/read_snapshot.h"
#include "api/views/contact_views.h"
#include "api/views/message_rows.h"
#include "api/views/message_views.h"
#include "core/text.h"
#include "crypto/secret.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/devices.h"
#include "storage/message_reads.h"

namespace halvo::api {

namespace {

using Clock = std::chrono::steady_clock;

struct PageArgs {
  std::string chat_id;
  std::optional<std::string> before_created_at;
  std::int64_t limit = 0;
  std::optional<std::string> before_message_id;
  static const codec::RecordTable<PageArgs>& codec_table() {
    static const codec::RecordTable<PageArgs> table{
        "PageArgs",
        {codec::field<&PageArgs::chat_id>("chatId"),
         codec::field<&PageArgs::before_created_at>("beforeCreatedAt"),
         codec::field<&PageArgs::limit>("limit"),
         codec::field<&PageArgs::before_message_id>("beforeMessageId")}};
    return table;
  }
};

struct MessagesArgs {
  std::string chat_id;
  std::optional<std::int64_t> limit;
  static const codec::RecordTable<MessagesArgs>& codec_table() {
    static const codec::RecordTable<MessagesArgs> table{
        "MessagesArgs",
        {codec::field<&MessagesArgs::chat_id>("chatId"),
         codec::field<&MessagesArgs::limit>("limit")}};
    return table;
  }
};

struct DeltaArgs {
  std::string chat_id;
  std::string after_created_at;
  static const codec::RecordTable<DeltaArgs>& codec_table() {
    static const codec::RecordTable<DeltaArgs> table{
        "DeltaArgs",
        {codec::field<&DeltaArgs::chat_id>("chatId"),
         codec::field<&DeltaArgs::after_created_at>("afterCreatedAt")}};
    return table;
  }
};

PresenceTable presence_table(const NodeView& node) {
  PresenceTable table;
  for (const auto& entry : node.peer_presence) {
    PeerPresence presence{static_cast<PresenceKind>(std::clamp(entry.kind, 0, 5)),
                          entry.last_seen_at};
    auto [slot, added] = table.emplace(entry.peer_id, presence);
    if (!added && presence.kind > slot->second.kind) {
      slot->second = presence;
    }
  }
  return table;
}

// A read over the chat's messages: the session guard, then the timing event once the store
// step ran (never on the locked path).
template <class T, class Read, class Write>
void timed_read(CommandContext& context, std::string_view command, shell::Responder& responder,
                Read read, Write write) {
  auto start = Clock::now();
  auto session = require_session(context);
  if (!session) {
    reject_error(responder, session.error());
    return;
  }
  core::Result<T> result = [&]() -> core::Result<T> {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    return read(db, session->storage_key.view());
  }();
  log_timing(command, start, result.has_value());
  answer_value(responder, result, write);
}

// A timed read over one chat: an unknown chat id is ChatNotFound, not an empty answer. The
// chat's check and the rows are read in one snapshot (the check, the look for a pending outbox
// row and the rows took the log's read lock once each).
template <class T, class Read, class Write>
void timed_chat_read(CommandContext& context, std::string_view command, std::string_view chat_id,
                     shell::Responder& responder, Read read, Write write) {
  timed_read<T>(
      context, command, responder,
      [&](storage::Storage& db, core::ByteView key) -> core::Result<T> {
        return read_in_one_snapshot(db, [&](storage::Storage& snapshot) -> core::Result<T> {
          HALVO_TRY(storage::require_chat(snapshot, chat_id));
          return read(snapshot, key);
        });
      },
      write);
}

void write_messages(codec::JsonWriter& writer, const std::vector<storage::MessageView>& messages) {
  write_message_views(writer, messages);
}

// The page's row texts are kept in this store reads' slot while the profile's file and the
// session stay as they are: at every commit too, since each row is looked up by its own stored
// bytes (the slot's key leaves the commit mark out).
constexpr std::string_view kPageRowsSlot = "get_chat_messages_page rows";

// The page's rows as answer texts, newest first: the kept text of each row read again
// unchanged, the others decoded and written.
core::Result<std::vector<MessageRowTexts::Text>> page_texts(
    MessageRowTexts& texts, storage::Storage& db, core::ByteView key, std::string_view chat_id,
    const std::optional<storage::MessagePageCursor>& before, std::int64_t limit) {
  const std::uint64_t read = texts.begin_read(chat_id);
  std::vector<MessageRowTexts::Text> rows;
  rows.reserve(static_cast<std::size_t>(limit));
  HALVO_TRY(storage::visit_chat_messages_page(
      db, key, chat_id, before, limit,
      [&](std::string_view stored, const storage::MessageRowDecode& decode) -> core::Result<void> {
        HALVO_TRY_ASSIGN(auto text, texts.text_of(read, stored, [&]() -> core::Result<std::string> {
          HALVO_TRY_ASSIGN(const auto view, decode());
          std::string out;
          codec::JsonWriter writer(out);
          write_message_view(writer, view);
          return out;
        }));
        rows.push_back(std::move(text));
        return {};
      }));
  return rows;
}

std::int64_t clamp_limit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, kMaxPageMessages);
}

// The contacts as stored, with their names decrypted, and the device peers of each contact's
// account: kept while the database and the session stay as they were (kept_reads.h). Who is
// present is taken from the node and the clock at each call. The names are wiped when the
// value goes (at the lock).
struct StoredContacts {
  std::vector<storage::ContactView> contacts;
  DevicePeers devices;
  void wipe() noexcept {
    for (storage::ContactView& contact : contacts) {
      crypto::secure_wipe(contact.display_name);
      if (contact.peer_profile_extensions_json) {
        crypto::secure_wipe(*contact.peer_profile_extensions_json);
      }
    }
  }
};

core::Result<StoredContacts> stored_contacts(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  StoredContacts stored;
  HALVO_TRY_ASSIGN(stored.contacts, storage::select_contacts(db, session.storage_key.view()));
  // A contact is as present as the best of its devices; a failed read counts as none. One read
  // for every account's devices: a read per contact took most of the list's time.
  auto by_account = storage::active_device_peers_by_account(db);
  for (const auto& contact : stored.contacts) {
    if (stored.devices.contains(contact.public_key)) {
      continue;
    }
    std::vector<std::string> peers;
    if (by_account) {
      if (auto found = by_account->find(contact.public_key); found != by_account->end()) {
        peers = std::move(found->second);
      }
    }
    stored.devices.emplace(contact.public_key, std::move(peers));
  }
  return stored;
}

}  // namespace

std::shared_ptr<MessageRowTexts> page_row_texts(const CommandContext& context) {
  std::optional<StoreReadKey> key = current_unlocked_store_key(context);
  if (!key) {
    return std::make_shared<MessageRowTexts>();
  }
  key->commit_mark = 0;
  StoreReadCache& cache = context.store_reads();
  if (auto kept = cache.find<std::shared_ptr<MessageRowTexts>>(kPageRowsSlot, *key)) {
    return *kept;
  }
  auto made = std::make_shared<MessageRowTexts>();
  cache.store(kPageRowsSlot, *std::move(key), made);
  return made;
}

void list_chats(CommandContext& context, const shell::InvokeRequest&, shell::Responder& responder) {
  auto chats = [&]() -> core::Result<std::vector<storage::ChatSummary>> {
    HALVO_TRY_ASSIGN(auto session, require_session(context));
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    return storage::list_chat_summaries(db, session.storage_key.view());
  }();
  answer_value(responder, chats,
               [](codec::JsonWriter& writer, const std::vector<storage::ChatSummary>& list) {
                 write_chat_views(writer, list);
               });
}

void list_contacts(CommandContext& context, const shell::InvokeRequest&,
                   shell::Responder& responder) {
  auto contacts = [&]() -> core::Result<std::vector<storage::ContactView>> {
    HALVO_TRY_ASSIGN(auto stored, read_kept<StoredContacts>(context, "list_contacts", [&] {
                       return stored_contacts(context);
                     }));
    presence_text(stored.contacts, presence_table(context.port().node()), stored.devices,
                  std::chrono::system_clock::now());
    return std::move(stored.contacts);
  }();
  answer_value(responder, contacts,
               [](codec::JsonWriter& writer, const std::vector<storage::ContactView>& list) {
                 write_contact_views(writer, list);
               });
}

void get_chat_messages(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder) {
  auto args = args_or_reject<MessagesArgs>(request, responder);
  if (!args) {
    return;
  }
  const std::int64_t limit =
      std::clamp<std::int64_t>(args->limit.value_or(kDefaultChatMessages), 1, kMaxChatMessages);
  timed_chat_read<std::vector<storage::MessageView>>(
      context, "get_chat_messages", args->chat_id, responder,
      [&](storage::Storage& db, core::ByteView key) {
        return storage::chat_messages_page_latest(db, key, args->chat_id, limit);
      },
      write_messages);
}

void get_chat_messages_page(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  auto args = args_or_reject<PageArgs>(request, responder);
  if (!args) {
    return;
  }
  std::int64_t limit = clamp_limit(args->limit);
  std::optional<storage::MessagePageCursor> before;
  if (args->before_created_at) {
    if (std::string_view cursor = core::trim_unicode(*args->before_created_at); !cursor.empty()) {
      before.emplace(std::string(cursor), std::nullopt);
      if (args->before_message_id && !args->before_message_id->empty()) {
        before->message_id = *args->before_message_id;
      }
    }
  }
  std::shared_ptr<MessageRowTexts> texts = page_row_texts(context);
  timed_chat_read<std::vector<MessageRowTexts::Text>>(
      context, "get_chat_messages_page", args->chat_id, responder,
      [&](storage::Storage& db, core::ByteView key) {
        return page_texts(*texts, db, key, args->chat_id, before, limit);
      },
      [](codec::JsonWriter& writer, const std::vector<MessageRowTexts::Text>& newest_first) {
        // Room for the whole answer at once (the rows' texts, their commas, the brackets): a page
        // of 40 rows is about 27 KiB, which grown a doubling at a time took a dozen reallocations.
        std::size_t bytes = newest_first.size() + 2;
        for (const MessageRowTexts::Text& row : newest_first) {
          bytes += row->size();
        }
        writer.buffer().reserve(writer.buffer().size() + bytes);
        // Oldest first, as the other page reads hand their rows back.
        writer.begin_array();
        for (auto row = newest_first.rbegin(); row != newest_first.rend(); ++row) {
          writer.write_raw(**row);
        }
        writer.end_array();
      });
}

void get_chat_messages_delta(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<DeltaArgs>(request, responder);
  if (!args) {
    return;
  }
  timed_chat_read<std::vector<storage::MessageView>>(
      context, "get_chat_messages_delta", args->chat_id, responder,
      [&](storage::Storage& db, core::ByteView key) {
        return storage::chat_messages_delta(db, key, args->chat_id, args->after_created_at);
      },
      write_messages);
}

void get_chat_message_states(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<ChatIdArgs>(request, responder);
  if (!args) {
    return;
  }
  timed_chat_read<std::vector<storage::ChatMessageState>>(
      context, "get_chat_message_states", args->chat_id, responder,
      [&](storage::Storage& db, core::ByteView) {
        return storage::chat_message_states(db, args->chat_id);
      },
      [](codec::JsonWriter& writer, const std::vector<storage::ChatMessageState>& states) {
        writer.begin_array();
        for (const auto& state : states) {
          write_message_state_view(writer, state);
        }
        writer.end_array();
      });
}

void delete_chat(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder) {
  auto args = args_or_reject<ChatIdArgs>(request, responder);
  if (!args) {
    return;
  }
  auto folder = context.port().active_profile_location();
  timed_read<bool>(
      context, "delete_chat", responder,
      [&](storage::Storage& db, core::ByteView) -> core::Result<bool> {
        HALVO_TRY(storage::delete_chat_rows(db, folder, args->chat_id));
        return true;
      },
      [](codec::JsonWriter& writer, bool) { writer.write_null(); });
}

void clear_chat_history(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  auto args = args_or_reject<ChatIdArgs>(request, responder);
  if (!args) {
    return;
  }
  auto done = [&]() -> core::Result<void> {
    HALVO_TRY(require_unlocked(context));
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    return storage::delete_chat_history_rows(db, context.port().active_profile_location(),
                                             args->chat_id);
  }();
  answer_void(responder, done);
}

}  // namespace halvo::api
