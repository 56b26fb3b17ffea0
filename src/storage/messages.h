// The write side of a new message the local user sends: a text message to a peer (its row, one
// outbox row carrying the sealed envelope, the wake of the chat's deferred rows and the journal
// entry, in one transaction) and a note to self (stored as read, no outbox row). Also the
// display time under which an arriving or restored message is stored, and two small lookups.
//
// Every time written is taken once per operation from the clock, in the store's one RFC 3339
// form. Database failures are Internal with SQLite's text; a failed seal is
// MessageEncryptionFailed and stores nothing. A failed journal append never fails a write: it is
// logged and the write goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/sync_event.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

inline constexpr std::string_view kMessageProtocolVersion = "halvo-p2pmsg/1.3";
inline constexpr std::int64_t kMessageEnvelopeVersion = 2;
inline constexpr std::string_view kMessageCryptoSuite =
    "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
// An arrival at most this long after the message's own time may be moved after the chat's newest
// outbound message.
inline constexpr std::int64_t kDisplayTimeTrustSeconds = 300;

// Stores an outbound text message under the sealed envelope's own message id with its outbox row
// ("pending", due now), wakes the chat's "deferred" rows and, with a recipient key, appends the
// journal entry; all in one transaction. An envelope text that does not read as a message
// envelope is Internal and nothing is stored.
[[nodiscard]] core::Result<MessageView> insert_outbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view sender_public_key, const std::optional<std::string>& recipient_public_key,
    std::string_view text, std::string_view envelope_json, const std::optional<QuoteView>& quote,
    const core::Clock& clock = core::SystemClock::instance());

// The same store in two steps, for a sender that seals the envelope while its rows are written:
// begin_outbound_message opens the write transaction and writes the message's row and journal
// entry under `message_id`; finish_outbound_message writes the outbox row with the envelope
// sealed under that id and commits. Nothing is stored until the finish commits: an outbound
// message dropped unfinished (or a failed finish) rolls back.
struct OutboundMessage {
  Transaction transaction;
  MessageView view;
};
[[nodiscard]] core::Result<OutboundMessage> begin_outbound_message(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view sender_public_key, const std::optional<std::string>& recipient_public_key,
    std::string_view text, std::string message_id, const std::optional<QuoteView>& quote,
    const core::Clock& clock = core::SystemClock::instance());
[[nodiscard]] core::Result<MessageView> finish_outbound_message(Storage& storage,
                                                                OutboundMessage message,
                                                                std::string_view envelope_json);

// Stores a note to self as "read" with every delivery time set, stamps the chat's updated_at and
// appends the journal entry under the own key, in one transaction.
[[nodiscard]] core::Result<MessageView> insert_self_note(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view own_public_key, std::string_view text, const std::optional<QuoteView>& quote,
    const core::Clock& clock = core::SystemClock::instance());

// The journal payload ("message_out") of a message this device stores: v 1, kind "message", the
// quote (null when none) and the attachment (left out when none), written by the record with
// every object's members in name order (CanonicalMessageEvent::serialize_in_name_order).
[[nodiscard]] std::string message_journal_payload(
    std::string_view conversation_key, std::string_view created_at, std::string_view message_id,
    std::optional<records::CanonicalQuote> quote, std::string_view text,
    std::optional<records::CanonicalAttachment> attachment = std::nullopt);

// The display time of a message written at `now` into the chat: `proposed`, or, when the chat
// already holds a message shown later than `now` (the local clock went back since), 1 ms after
// the chat's newest display time, so that the history keeps the order in which it was written.
// A step back of 40 s or more is logged at warning level with the offset. Never fails.
[[nodiscard]] std::string display_after_newest(Storage& storage, std::string_view chat_id,
                                               std::string proposed, std::string_view now);

// The display time of an arriving message: its own time, so that both sides of a chat order it
// alike; within 300 s of its arrival moved to 1 ms after the chat's newest outbound display time
// when that is later (a reply read before it was written stays after it), never later than the
// arrival. A message that waited longer (the receiver was away) stays at its own time, where its
// sender shows it; one stamped after its arrival is shown at the arrival. An unreadable arrival
// time is returned unchanged; every other result is written in the store's time form. Never
// fails.
[[nodiscard]] std::string next_outbound_display_at(Storage& storage, std::string_view chat_id,
                                                   std::string_view sent_at,
                                                   std::string_view received_at);

// created_at of the message; a missing row is the no-rows Internal error.
[[nodiscard]] core::Result<std::string> message_created_at(Storage& storage,
                                                           std::string_view message_id);
[[nodiscard]] core::Result<bool> message_exists(Storage& storage, std::string_view message_id);

}  // namespace halvo::storage
