/*
 * Routes one journal event by its kind and mirrors it into the local store: what the contact sent
 * becomes an inbound message here, and what the contact received from this account becomes an
 * outbound one. Events of the contact's own are parsed from their payload and checked against the
 * conversation, while this account's messages go through open_peer_authored, which decrypts the
 * sealed envelope first. Message kinds look for an existing row before any parsing, whereas edits
 * and deletes go straight to the mutation write. No state is kept between calls.
 */
#include "storage/chat_restore_apply.h"

#include <optional>
#include <string>

#include "crypto/secret.h"
#include "records/envelope.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/sync_event.h"
#include "storage/message_mutation.h"
#include "storage/messages.h"
#include "storage/restored_messages.h"

namespace halvo::storage {

namespace {

core::AppError mismatch() {
  return core::AppError(core::AppErrorKind::InvalidSignature);
}

// "delete" or "edit" (an absent text is the empty text); any other kind is malformed.
core::Result<MessageMutationRequest> mutation_of(const CanonicalMutationEvent& payload) {
  // The payload's new_text is not looked at for a delete.
  if (payload.kind == "delete") {
    return MessageMutationRequest{MutationDelete{payload.target_message_id}};
  }
  if (payload.kind == "edit") {
    return MessageMutationRequest{
        MutationEdit{payload.target_message_id, payload.new_text.value_or(std::string())}};
  }
  return core::fail(mismatch());
}

// This overload cannot fail: a kind other than Delete is taken as an edit.
MessageMutationRequest mutation_of(const records::MessageMutation& mutation) {
  if (mutation.kind == records::MessageMutation::Kind::Delete) {
    return MutationDelete{mutation.target};
  }
  return MutationEdit{mutation.target, mutation.new_text};
}

// Holds what outlives open_peer_authored: the parsed body and the envelope's time, copied out
// because the payload that owns the envelope ends with that function.
struct OpenedOwnMessage {
  records::ParsedMessageBody body;
  std::string created_at;
};

// A message this account sent, as the contact received it: it must be this conversation's,
// sent by this account to the contact, and it must open with this account's identity.
core::Result<OpenedOwnMessage> open_peer_authored(const crypto::Ed25519KeyPair& identity,
                                                  std::string_view own_public_key,
                                                  std::string_view contact_public_key,
                                                  const SyncJournalEvent& event) {
  auto payload = records::PeerAuthoredEvent::deserialize(event.payload_json);
  if (!payload) {
    return core::fail(mismatch());
  }
  const auto& envelope = payload->envelope;
  // In the contact's journal the conversation is named by the other party, which is this account,
  // hence the own key. The recipient is optional, and comparing it with a filled optional makes an
  // absent one fail too. The ids must agree because the caller looks up and stores the message
  // under event.message_id.
  if (event.conversation_key != own_public_key || envelope.message_id != event.message_id ||
      envelope.sender_public_key != own_public_key ||
      envelope.recipient_public_key != std::optional<std::string>(contact_public_key)) {
    return core::fail(mismatch());
  }
  // A view into the payload, which lives until the return. It stays empty when the contact
  // supplied no message key.
  std::optional<std::string_view> key;
  if (payload->content_key_b64) {
    key = *payload->content_key_b64;
  }
  HALVO_TRY_ASSIGN(auto plaintext,
                   records::open_own_sent_envelope(identity, own_public_key, envelope, key));
  // Parsing has to come before the wipe, which destroys the decrypted bytes.
  OpenedOwnMessage opened{records::parse_message_plaintext(plaintext), envelope.created_at};
  crypto::secure_wipe(plaintext);
  return opened;
}

}  // namespace

core::Result<RestoredEventOutcome> apply_restored_chat_event(
    Storage& storage, core::ByteView storage_key, const crypto::Ed25519KeyPair& identity,
    std::string_view own_public_key, std::string_view contact_public_key,
    const SyncJournalEvent& event, const core::Clock& clock) {
  // A writer that reports false stored nothing, which counts as Skipped and not as an error.
  const auto placed = [](bool stored) {
    return stored ? RestoredEventOutcome::Applied : RestoredEventOutcome::Skipped;
  };
  if (event.kind == "message_out") {
    HALVO_TRY_ASSIGN(auto known, message_exists(storage, event.message_id));
    // A known message is left as it stands and its payload is not even parsed, so the same history
    // can be applied again.
    if (known) {
      return RestoredEventOutcome::Duplicate;
    }
    auto message = records::CanonicalMessageEvent::deserialize(event.payload_json);
    // The lookup above used the event's id but the write uses the payload's, so the two must be
    // equal.
    if (!message || message->kind != "message" || message->message_id != event.message_id ||
        message->conversation_key != own_public_key) {
      return core::fail(mismatch());
    }
    // Only the attachment is dropped; the message is still stored with its text.
    if (message->attachment && message->attachment->media_kind != "image") {
      message->attachment.reset();
    }
    HALVO_TRY_ASSIGN(auto stored,
                     apply_restored_inbound_message(storage, storage_key, own_public_key,
                                                    contact_public_key, *message, clock));
    return placed(stored);
  }
  if (event.kind == "edit_out" || event.kind == "delete_out") {
    auto payload = CanonicalMutationEvent::deserialize(event.payload_json);
    if (!payload || payload->conversation_key != own_public_key) {
      return core::fail(mismatch());
    }
    // Both event kinds share this branch because the payload's own kind selects edit or delete.
    HALVO_TRY_ASSIGN(auto mutation, mutation_of(*payload));
    HALVO_TRY(apply_message_mutation(storage, storage_key, contact_public_key, "inbound", mutation,
                                     clock));
    return RestoredEventOutcome::Applied;
  }
  if (event.kind == "peer_message_in") {
    HALVO_TRY_ASSIGN(auto known, message_exists(storage, event.message_id));
    if (known) {
      return RestoredEventOutcome::Duplicate;
    }
    HALVO_TRY_ASSIGN(auto opened,
                     open_peer_authored(identity, own_public_key, contact_public_key, event));
    auto& body = opened.body;
    // Tested before anything is written. A change found under this kind is not applied; that
    // happens only in the peer_edit_in and peer_delete_in branch.
    if (body.mutation || body.attachment_control) {
      return RestoredEventOutcome::Skipped;
    }
    records::CanonicalMessageEvent message;
    message.message_id = event.message_id;
    // The message is rebuilt from this account's side, so the conversation is now named by the
    // contact's key, the reverse of the event.
    message.conversation_key = std::string(contact_public_key);
    message.text = std::move(body.text);
    message.quote = std::move(body.quote);
    message.created_at = std::move(opened.created_at);
    // The status is "delivered" because the contact's journal holds the message as received.
    HALVO_TRY_ASSIGN(auto stored,
                     apply_synced_outbound_message(storage, storage_key, own_public_key, message,
                                                   "delivered", clock));
    crypto::secure_wipe(message.text);
    return placed(stored);
  }
  if (event.kind == "peer_edit_in" || event.kind == "peer_delete_in") {
    HALVO_TRY_ASSIGN(auto opened,
                     open_peer_authored(identity, own_public_key, contact_public_key, event));
    // An envelope that opens as an ordinary message does not fit an edit or delete event. The
    // event's id names the envelope carrying the change; the message to change is the mutation's
    // target.
    if (!opened.body.mutation) {
      return core::fail(mismatch());
    }
    HALVO_TRY(apply_message_mutation(storage, storage_key, own_public_key, "outbound",
                                     mutation_of(*opened.body.mutation), clock));
    return RestoredEventOutcome::Applied;
  }
  return RestoredEventOutcome::Skipped;
}

}  // namespace halvo::storage
