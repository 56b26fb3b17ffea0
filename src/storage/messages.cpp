#include "storage/messages.h"

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_json.h"
#include "storage/delivery_status.h"
#include "storage/detail/query.h"
#include "storage/sync_journal.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::messages"};

struct SealedQuote {
  std::optional<std::string> message_id;
  std::optional<std::string> excerpt_encrypted;
  std::optional<std::string> author_public_key;
};

core::Result<SealedQuote> seal_quote(core::ByteView key, const std::optional<QuoteView>& quote) {
  SealedQuote sealed;
  if (quote) {
    HALVO_TRY_ASSIGN(auto excerpt, crypto::encrypt_field(key, quote->excerpt));
    sealed = {quote->message_id, std::move(excerpt), quote->author_public_key};
  }
  return sealed;
}

std::optional<records::CanonicalQuote> journal_quote(const std::optional<QuoteView>& quote) {
  if (!quote) {
    return std::nullopt;
  }
  return records::CanonicalQuote{quote->message_id, quote->excerpt, quote->author_public_key};
}

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
    "direction, encrypted_body, status, protocol_version, envelope_version, "
    "crypto_suite_version, created_at, sent_at, delivered_at, received_at, display_at, "
    "quoted_message_id, quoted_excerpt_encrypted, quoted_author_public_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'outbound', ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?12, ?16, ?13, "
    "?14, ?15)";

// A backward step of the local clock smaller than this is ordered without a warning.
constexpr std::chrono::seconds kClockStepWarning{40};

MessageView new_view(std::string id, std::string message_id, std::string_view chat_id,
                     std::string_view sender, std::optional<std::string> recipient,
                     std::string_view text, std::string status, const std::string& now,
                     const std::optional<QuoteView>& quote) {
  MessageView view;
  view.local_id = std::move(id);
  view.message_id = std::move(message_id);
  view.chat_id = std::string(chat_id);
  view.sender_public_key = std::string(sender);
  view.recipient_public_key = std::move(recipient);
  view.direction = "outbound";
  view.text = std::string(text);
  view.status = std::move(status);
  view.protocol_version = std::string(kMessageProtocolVersion);
  view.envelope_version = kMessageEnvelopeVersion;
  view.crypto_suite_version = std::string(kMessageCryptoSuite);
  view.created_at = now;
  view.display_at = now;
  view.quote = quote;
  return view;
}

}  // namespace

std::string message_journal_payload(std::string_view conversation_key, std::string_view created_at,
                                    std::string_view message_id,
                                    std::optional<records::CanonicalQuote> quote,
                                    std::string_view text,
                                    std::optional<records::CanonicalAttachment> attachment) {
  records::CanonicalMessageEvent event;
  event.message_id = std::string(message_id);
  event.conversation_key = std::string(conversation_key);
  event.text = std::string(text);
  event.quote = std::move(quote);
  event.attachment = std::move(attachment);
  event.created_at = std::string(created_at);
  return event.serialize_in_name_order();
}

core::Result<MessageView> insert_outbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view sender_public_key, const std::optional<std::string>& recipient_public_key,
    std::string_view text, std::string_view envelope_json, const std::optional<QuoteView>& quote,
    const core::Clock& clock) {
  // The outbox row carries this envelope to the peer under its message id; storing the message
  // under any other id would leave a row that no acknowledgement, edit or deletion can name.
  auto envelope = records::parse_message_envelope_json(envelope_json);
  if (!envelope) {
    return core::fail(core::AppError::internal("unreadable message envelope: " +
                                               std::string(envelope.error().text())));
  }
  if (envelope->message_id.empty()) {
    return core::fail(core::AppError::internal("message envelope without message id"));
  }
  HALVO_TRY_ASSIGN(
      auto begun,
      begin_outbound_message(storage, storage_key, chat_id, sender_public_key, recipient_public_key,
                             text, std::move(envelope->message_id), quote, clock));
  return finish_outbound_message(storage, std::move(begun), envelope_json);
}

core::Result<OutboundMessage> begin_outbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view sender_public_key, const std::optional<std::string>& recipient_public_key,
    std::string_view text, std::string message_id, const std::optional<QuoteView>& quote,
    const core::Clock& clock) {
  if (message_id.empty()) {
    return core::fail(core::AppError::internal("outbound message without message id"));
  }
  auto id = core::new_uuid_v4();
  const auto now = core::format_rfc3339(clock.wall_now());
  const auto display_at = display_after_newest(storage, chat_id, now, now);
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, text));
  HALVO_TRY_ASSIGN(auto sealed_quote, seal_quote(storage_key, quote));

  // Immediate: the write lock is waited for at BEGIN in short steps (Storage::begin) rather than
  // at the first insert by SQLite's busy handler.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.execute(
      kInsertMessage,
      {id, message_id, chat_id, sender_public_key, recipient_public_key, body, "pending",
       kMessageProtocolVersion, kMessageEnvelopeVersion, kMessageCryptoSuite, now, nullptr,
       sealed_quote.message_id, sealed_quote.excerpt_encrypted, sealed_quote.author_public_key,
       display_at}));
  if (recipient_public_key) {
    const auto payload =
        message_journal_payload(*recipient_public_key, now, message_id, journal_quote(quote), text);
    auto appended = sync_journal_append(storage, storage_key, *recipient_public_key,
                                        SyncEventKind::MessageOut, message_id, payload, clock);
    if (!appended) {
      log_warn(kLog, "sync journal outbound append failed",
               {{"err", appended.error()}, {"message_id", message_id}});
    }
  }

  auto view = new_view(std::move(id), std::move(message_id), chat_id, sender_public_key,
                       recipient_public_key, text, "pending", now, quote);
  view.display_at = display_at;
  view.delivery_diagnostic = OutboxStateView{"queued", 0, std::nullopt, 1};
  return OutboundMessage{std::move(tx), std::move(view)};
}

core::Result<MessageView> finish_outbound_message(Storage& storage, OutboundMessage message,
                                                  std::string_view envelope_json) {
  const MessageView& view = message.view;
  HALVO_TRY(enqueue_outbox_row_at(storage, view.chat_id, view.recipient_public_key, view.message_id,
                                  envelope_json, view.created_at));
  HALVO_TRY(message.transaction.commit());
  return std::move(message.view);
}

core::Result<MessageView> insert_self_note(Storage& storage, core::ByteView storage_key,
                                           std::string_view chat_id,
                                           std::string_view own_public_key, std::string_view text,
                                           const std::optional<QuoteView>& quote,
                                           const core::Clock& clock) {
  auto id = core::new_uuid_v4();
  auto message_id = core::new_uuid_v4();
  const auto now = core::format_rfc3339(clock.wall_now());
  const auto display_at = display_after_newest(storage, chat_id, now, now);
  HALVO_TRY_ASSIGN(auto sealed_quote, seal_quote(storage_key, quote));
  HALVO_TRY_ASSIGN(auto body, crypto::encrypt_field(storage_key, text));

  // Immediate: the write lock is waited for at BEGIN in short steps (Storage::begin) rather than
  // at the first insert by SQLite's busy handler.
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.execute(
      kInsertMessage, {id, message_id, chat_id, own_public_key, own_public_key, body, "read",
                       kMessageProtocolVersion, kMessageEnvelopeVersion, kMessageCryptoSuite, now,
                       now, sealed_quote.message_id, sealed_quote.excerpt_encrypted,
                       sealed_quote.author_public_key, display_at}));
  HALVO_TRY(storage.execute("UPDATE chats SET updated_at = ?1 WHERE id = ?2", {now, chat_id}));
  const auto payload =
      message_journal_payload(own_public_key, now, message_id, journal_quote(quote), text);
  auto appended = sync_journal_append(storage, storage_key, own_public_key,
                                      SyncEventKind::MessageOut, message_id, payload, clock);
  if (!appended) {
    log_warn(kLog, "sync journal self-note append failed",
             {{"err", appended.error()}, {"message_id", message_id}});
  }
  HALVO_TRY(tx.commit());

  auto view = new_view(std::move(id), std::move(message_id), chat_id, own_public_key,
                       std::string(own_public_key), text, "read", now, quote);
  view.display_at = display_at;
  view.sent_at = now;
  view.delivered_at = now;
  view.received_at = now;
  return view;
}

std::string next_outbound_display_at(Storage& storage, std::string_view chat_id,
                                     std::string_view sent_at, std::string_view received_at) {
  const auto received = core::parse_rfc3339(received_at);
  if (!received) {
    return std::string(received_at);
  }
  const auto sent = core::parse_rfc3339(sent_at);
  if (!sent) {
    return core::format_rfc3339(*received);
  }
  if (*sent > *received) {
    return core::format_rfc3339(*received);
  }
  if (*received - *sent > std::chrono::seconds(kDisplayTimeTrustSeconds)) {
    // It waited (the receiver was away, or it came through a mailbox): shown where it was
    // written, as its sender shows it, not after what this side wrote meanwhile.
    return core::format_rfc3339(*sent);
  }
  auto newest = detail::query_first_text(
      storage, "SELECT MAX(display_at) FROM messages WHERE chat_id = ?1 AND direction = 'outbound'",
      {chat_id});
  const auto newest_time = newest && *newest
                               ? core::parse_rfc3339(**newest)
                               : std::optional<std::chrono::system_clock::time_point>();
  if (!newest_time) {
    return core::format_rfc3339(*sent);
  }
  const auto candidate = *newest_time + std::chrono::milliseconds(1);
  if (candidate <= *sent) {
    return core::format_rfc3339(*sent);
  }
  return core::format_rfc3339(std::min(candidate, *received));
}

std::string display_after_newest(Storage& storage, std::string_view chat_id, std::string proposed,
                                 std::string_view now) {
  const auto written = core::parse_rfc3339(now);
  if (!written) {
    return proposed;
  }
  auto newest = detail::query_first_text(
      storage, "SELECT MAX(display_at) FROM messages WHERE chat_id = ?1", {chat_id});
  const auto newest_time = newest && *newest
                               ? core::parse_rfc3339(**newest)
                               : std::optional<std::chrono::system_clock::time_point>();
  if (!newest_time || *newest_time <= *written) {
    return proposed;
  }
  // The chat holds a message shown after the present: the local clock has gone back since it
  // was written (it was ahead then, or is behind now). The history keeps the order in which it
  // was written; the stamps themselves stay what the clock said.
  const auto candidate = *newest_time + std::chrono::milliseconds(1);
  const auto own = core::parse_rfc3339(proposed);
  if (own && *own >= candidate) {
    return proposed;
  }
  const auto behind = std::chrono::duration_cast<std::chrono::seconds>(*newest_time - *written);
  if (behind >= kClockStepWarning) {
    log_warn(kLog, "local clock behind the newest message of the chat; ordering after it",
             {{"chat_id", std::string(chat_id)},
              {"offset_seconds", static_cast<long long>(-behind.count())}});
  }
  return core::format_rfc3339(candidate);
}

core::Result<std::string> message_created_at(Storage& storage, std::string_view message_id) {
  HALVO_TRY_ASSIGN(
      auto created,
      detail::query_first_text(storage, "SELECT created_at FROM messages WHERE message_id = ?1",
                               {message_id}));
  if (!created) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  return std::move(*created);
}

core::Result<bool> message_exists(Storage& storage, std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto count, detail::query_count(
                                   storage, "SELECT COUNT(*) FROM messages WHERE message_id = ?1",
                                   {message_id}));
  return count > 0;
}

}  // namespace halvo::storage
