#include "api/commands/messages.h"

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/read_snapshot.h"
#include "api/views/message_views.h"
#include "core/log.h"
#include "core/side_job.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "records/envelope_json.h"
#include "storage/chats.h"
#include "storage/contact_lookup.h"
#include "storage/delivery_status.h"
#include "storage/message_edits.h"
#include "storage/messages.h"
#include "storage/sync_journal.h"
#include "storage/text_bounds.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

struct SendArgs {
  std::string chat_id;
  std::string text;
  std::optional<std::string> quoted_message_id;
  static const codec::RecordTable<SendArgs>& codec_table() {
    static const codec::RecordTable<SendArgs> table{
        "SendArgs",
        {codec::field<&SendArgs::chat_id>("chatId"), codec::field<&SendArgs::text>("text"),
         codec::field<&SendArgs::quoted_message_id>("quotedMessageId")}};
    return table;
  }
};

struct EditArgs {
  std::string message_id;
  std::string new_text;
  static const codec::RecordTable<EditArgs>& codec_table() {
    static const codec::RecordTable<EditArgs> table{
        "EditArgs",
        {codec::field<&EditArgs::message_id>("messageId"),
         codec::field<&EditArgs::new_text>("newText")}};
    return table;
  }
};

// The recipient of a chat: the member key of a direct chat; none for other chat types.
core::Result<std::optional<std::string>> chat_recipient(storage::Storage& db,
                                                        const storage::ChatKind& chat,
                                                        std::string_view chat_id) {
  if (chat.chat_type != "direct") {
    return std::optional<std::string>();
  }
  return storage::direct_chat_peer_public_key(db, chat_id);
}

core::Result<std::string> envelope_json_within_limit(const records::MessageEnvelope& envelope) {
  std::string json = records::message_envelope_to_json(envelope);
  if (json.size() > kMaxMessageEnvelopeBytes) {
    return core::fail(core::AppErrorKind::MessageDeliveryFailed);
  }
  return json;
}

void journal_outbound_mutation(storage::Storage& db, core::ByteView key,
                               std::string_view conversation_key, std::string_view event_id,
                               const records::MessageMutation& mutation) {
  bool edit = mutation.kind == records::MessageMutation::Kind::Edit;
  storage::CanonicalMutationEvent event;
  event.kind = edit ? "edit" : "delete";
  event.message_id = std::string(event_id);
  event.conversation_key = std::string(conversation_key);
  event.target_message_id = mutation.target;
  if (edit) {
    event.new_text = mutation.new_text;
  }
  event.created_at = core::format_rfc3339(std::chrono::system_clock::now());
  std::string payload = event.serialize();
  auto appended = storage::sync_journal_append(
      db, key, conversation_key,
      edit ? storage::SyncEventKind::EditOut : storage::SyncEventKind::DeleteOut, event_id,
      payload);
  if (!appended) {
    log_warn(kLog, "sync journal outbound mutation append failed",
             {{"err", appended.error()}, {"message_id", std::string(event_id)}});
  }
}

void log_wake_failure(std::string_view command, std::string_view chat_id,
                      const core::AppError& error) {
  log_warn(kLog, "wake_outbox_for_chat after " + std::string(command) + " failed",
           {{"err", error}, {"chat_id", std::string(chat_id)}});
}

void wake_after(CommandContext& context, std::string_view command, std::string_view chat_id) {
  if (auto woken = context.port().wake_outbox_for_chat(chat_id); !woken) {
    log_wake_failure(command, chat_id, woken.error());
  }
}

// The wake after a send, to the chat's members as the send read them before its insert (see
// read_for_send). The connection goes back to the pool before the wake is queued, so that the
// outbox worker's collection borrows it, with its pages.
void wake_members_after(CommandContext& context, storage::PooledStore db, std::string_view command,
                        std::string_view chat_id,
                        const core::Result<storage::ChatTransportPeers>& members) {
  { auto given_back = std::move(db); }
  if (!members) {
    log_wake_failure(command, chat_id, members.error());
    return;
  }
  std::vector<std::string> peer_ids;
  peer_ids.reserve(members->peers.size());
  for (const auto& member : members->peers) {
    peer_ids.push_back(member.peer_id);
  }
  if (auto woken = context.port().wake_outbox_for_chat_peers(chat_id, peer_ids); !woken) {
    log_wake_failure(command, chat_id, woken.error());
  }
}

// After a local edit or deletion: the mutation goes to the peer, or the reason it does not.
core::Result<void> dispatch_and_wake(CommandContext& context, storage::Storage& db,
                                     const storage::UnlockedSession& session,
                                     std::string_view command, const storage::MessageView& message,
                                     const records::MessageMutation& mutation) {
  HALVO_TRY_ASSIGN(auto outcome, dispatch_message_mutation(db, session, message.chat_id, mutation));
  if (const auto* skipped = std::get_if<MutationSkipped>(&outcome)) {
    log_debug(kLog, std::string(command) + " dispatch skipped",
              {{"chat_id", message.chat_id},
               {"message_id", mutation.target},
               {"reason", std::string(skipped->reason)}});
    return {};
  }
  wake_after(context, command, message.chat_id);
  return {};
}

// An edit of a note is bounded as the note is.
core::Result<void> check_note_edit(storage::Storage& db, core::ByteView key,
                                   std::string_view message_id, std::string_view text) {
  auto message = storage::get_message_view(db, key, message_id);
  if (!message) {
    return {};  // the edit itself answers for a missing message
  }
  auto chat = storage::find_chat_kind(db, message->chat_id);
  if (chat && chat->is_self_chat) {
    return storage::check_note_length(text);
  }
  return {};
}

// What a send reads before it writes.
struct SendReads {
  storage::ChatKind chat;
  std::optional<storage::QuoteView> quote;
  std::optional<std::string> recipient;  // a direct chat's member key; none for a note
  // The members the outbox is woken for once the message is stored; read here, in the snapshot
  // that also gave the recipient, so that the wake follows the commit at once. A failed read
  // fails only the wake, never the send (a note has no wake).
  core::Result<storage::ChatTransportPeers> members = storage::ChatTransportPeers{};
};

// The reads before a send's insert. Once the chat, the quote and the recipient are read (all the
// envelope depends on), `seal(reads)` is called for a message that is not a note, so that the
// seal starts while the members are read.
template <class Seal>
core::Result<SendReads> read_for_send(storage::Storage& db, core::ByteView key,
                                      const SendArgs& args, Seal&& seal) {
  SendReads out;
  HALVO_TRY_ASSIGN(out.chat, storage::find_chat_kind(db, args.chat_id));
  if (args.quoted_message_id) {
    HALVO_TRY_ASSIGN(out.quote,
                     build_message_quote(db, key, args.chat_id, *args.quoted_message_id));
  }
  if (!out.chat.is_self_chat) {
    HALVO_TRY_ASSIGN(out.recipient, chat_recipient(db, out.chat, args.chat_id));
    seal(out);
    out.members = storage::chat_transport_peers(db, args.chat_id);
  }
  return out;
}

using Sealing = core::SideJob<core::Result<std::string>>;

core::Result<storage::MessageView> send_body(CommandContext& context, const SendArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  core::ByteView key = session.storage_key.view();
  const std::string message_id = core::new_uuid_v4();
  // The seal (two X25519 multiplications and a signature) and the message's own rows do not
  // depend on each other: the envelope is sealed on the blocking pool while this thread reads
  // the chat's members and writes the message's row and journal entry inside the write
  // transaction; its outbox row and the commit follow once both are done. Nothing is stored
  // until that commit, so a failed seal still stores nothing, and the answer still follows the
  // commit. The job holds copies of what it seals for (the reads move on).
  std::optional<Sealing> sealing;
  auto offer_seal = [&](const SendReads& read) {
    std::optional<records::QuotedMessageWire> wire_quote;
    if (read.quote) {
      wire_quote = records::QuotedMessageWire{read.quote->message_id, read.quote->excerpt,
                                              read.quote->author_public_key};
    }
    sealing.emplace(Sealing::offer(
        context.blocking_pool().get_executor(),
        [&, recipient = read.recipient,
         wire_quote = std::move(wire_quote)]() -> core::Result<std::string> {
          std::optional<std::string_view> recipient_view;
          if (recipient) {
            recipient_view = *recipient;
          }
          HALVO_TRY_ASSIGN(auto envelope, records::seal_message_envelope_for_contact(
                                              message_id, key, session.signing_key, args.chat_id,
                                              session.public_key, recipient_view, args.text,
                                              kDirectMessageEnvelopeType, wire_quote));
          return envelope_json_within_limit(envelope);
        }));
  };
  // The reads before the insert share one snapshot (one read lock of the write-ahead log); the
  // insert's own transaction comes after it.
  HALVO_TRY_ASSIGN(auto reads, read_in_one_snapshot(db, [&](storage::Storage& store) {
                     return read_for_send(store, key, args, offer_seal);
                   }));
  const storage::ChatKind& chat = reads.chat;
  const std::optional<storage::QuoteView>& quote = reads.quote;
  if (chat.is_self_chat) {
    // A note has no envelope to bound it, so its text is bounded itself.
    HALVO_TRY(storage::check_note_length(args.text));
    return storage::insert_self_note(db, key, args.chat_id, session.public_key, args.text, quote);
  }
  auto begun = storage::begin_outbound_message(db, key, args.chat_id, session.public_key,
                                               reads.recipient, args.text, message_id, quote);
  // A failed seal answers first, as when it came before the store.
  HALVO_TRY_ASSIGN(auto json, sealing->take());
  if (!begun) {
    return core::fail(std::move(begun.error()));
  }
  HALVO_TRY_ASSIGN(auto stored, storage::finish_outbound_message(db, std::move(*begun), json));
  if (kLog.enabled(core::LogLevel::Info)) {
    log_info(kLog, "send_message persisted outbound row",
             {{"chat_id", args.chat_id},
              {"message_id", stored.message_id},
              {"chat_type", chat.chat_type}});
  }
  wake_members_after(context, std::move(db), "send_message", args.chat_id, reads.members);
  return stored;
}

core::Result<storage::MessageView> edit_body(CommandContext& context, const EditArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  std::string trimmed(core::trim_unicode(args.new_text));
  // A blank edit is refused as what it is; it has nothing to do with invites.
  if (trimmed.empty()) {
    return core::fail(core::AppError::internal("message text cannot be empty"));
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  if (trimmed.size() > storage::kMaxNoteTextBytes) {
    HALVO_TRY(check_note_edit(db, session.storage_key.view(), args.message_id, trimmed));
  }
  HALVO_TRY_ASSIGN(auto edited,
                   storage::edit_message_body(db, session.storage_key.view(), args.message_id,
                                              session.public_key, trimmed));
  auto mutation = records::MessageMutation::edit(args.message_id, trimmed);
  HALVO_TRY(dispatch_and_wake(context, db, session, "edit_message", edited, mutation));
  return edited;
}

core::Result<storage::MessageView> delete_body(CommandContext& context, const MessageIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto deleted,
                   storage::tombstone_message(db, session.storage_key.view(),
                                              context.port().active_profile_location(),
                                              args.message_id, session.public_key));
  auto mutation = records::MessageMutation::remove(args.message_id);
  HALVO_TRY(dispatch_and_wake(context, db, session, "delete_message", deleted, mutation));
  return deleted;
}

core::Result<void> retry_body(CommandContext& context, const MessageIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto statement,
                   db->prepare_cached("SELECT chat_id FROM outbox WHERE message_id = ?1"));
  HALVO_TRY(statement.bind_all({args.message_id}));
  HALVO_TRY_ASSIGN(bool found, statement.step());
  if (!found) {
    return core::fail(core::AppError::internal(std::string(storage::kNoRowsText)));
  }
  HALVO_TRY_ASSIGN(auto chat_id, statement.column_text(0));
  HALVO_TRY(storage::retry_failed_message(db, args.message_id));
  return context.port().wake_outbox_for_chat(chat_id);
}

void write_message(codec::JsonWriter& writer, const storage::MessageView& message) {
  write_message_view(writer, message);
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte (10xxxxxx) starts one scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) {
        return text.substr(0, i);
      }
      ++chars;
    }
  }
  return text;
}

core::Result<storage::QuoteView> build_message_quote(storage::Storage& db,
                                                     core::ByteView storage_key,
                                                     std::string_view chat_id,
                                                     std::string_view quoted_id) {
  auto quoted = storage::get_message_view(db, storage_key, quoted_id);
  if (!quoted || quoted->chat_id != chat_id) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  return storage::QuoteView{quoted->message_id,
                            std::string(utf8_prefix(quoted->text, kQuoteExcerptMaxChars)),
                            quoted->sender_public_key};
}

core::Result<MutationDispatch> dispatch_message_mutation(storage::Storage& db,
                                                         const storage::UnlockedSession& session,
                                                         std::string_view chat_id,
                                                         const records::MessageMutation& mutation) {
  core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto chat, storage::find_chat_kind(db, chat_id));
  if (chat.is_self_chat) {
    journal_outbound_mutation(db, key, session.public_key, core::new_uuid_v4(), mutation);
    return MutationSkipped{"self_chat_no_peer"};
  }
  if (chat.chat_type != "direct") {
    return MutationSkipped{"non_direct_chat"};
  }
  HALVO_TRY_ASSIGN(auto recipient, storage::direct_chat_peer_public_key(db, chat_id));
  if (!recipient) {
    return MutationSkipped{"direct_chat_no_recipient"};
  }
  HALVO_TRY_ASSIGN(auto envelope, records::seal_message_mutation(
                                      key, session.signing_key, chat_id, session.public_key,
                                      *recipient, mutation, kDirectMessageEnvelopeType));
  std::string json = records::message_envelope_to_json(envelope);
  HALVO_TRY(storage::enqueue_outbox_row(db, chat_id, recipient, envelope.message_id, json));
  journal_outbound_mutation(db, key, *recipient, envelope.message_id, mutation);
  return MutationQueued{};
}

void send_message(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<SendArgs>(request, responder)) {
    answer_value(responder, send_body(context, *args), write_message);
  }
}

void edit_message(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<EditArgs>(request, responder)) {
    answer_value(responder, edit_body(context, *args), write_message);
  }
}

void delete_message(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  if (auto args = args_or_reject<MessageIdArgs>(request, responder)) {
    answer_value(responder, delete_body(context, *args), write_message);
  }
}

void retry_message(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  if (auto args = args_or_reject<MessageIdArgs>(request, responder)) {
    answer_void(responder, retry_body(context, *args));
  }
}

}  // namespace halvo::api
