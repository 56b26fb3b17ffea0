/*
 * Replays journal events from the user's other devices onto the local chats. merge_sync_events
 * sorts the batch, opens one write unit, then for each event asks the ledger first and the handler
 * of its kind second. A handler reads the payload, changes the store and reports an outcome with a
 * target; only an Applied outcome adds a ledger row. Deferred and Duplicate let the loop go on,
 * while an error leaves the function early and takes the changes of the whole batch with it.
 */
#include "storage/sync_merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "core/log.h"
#include "core/time.h"
#include "crypto/secret.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/sync_event.h"
#include "storage/detail/query.h"
#include "storage/inbound_message.h"
#include "storage/message_mutation.h"
#include "storage/messages.h"
#include "storage/restored_messages.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::sync_merge"};

// The one error for a payload that does not parse or does not fit its event. It ends the batch,
// unlike Deferred, which lets the following events run.
core::AppError mismatch() {
  return core::AppError(core::AppErrorKind::InvalidSignature);
}

MessageMutationRequest mutation_of(const records::MessageMutation& mutation) {
  if (mutation.kind == records::MessageMutation::Kind::Delete) {
    return MutationDelete{mutation.target};
  }
  return MutationEdit{mutation.target, mutation.new_text};
}

// What an event did, and what it changed (the ledger's target).
struct Settled {
  SyncApplyOutcome outcome;
  // The id of the message stored or changed, or the conversation key for a read mark. Empty for an
  // unknown kind, which never reaches the ledger.
  std::string target;
};

// Holds references and views only, so it must not outlive the merge_sync_events call that builds
// it.
struct MergeInputs {
  Storage& storage;
  const std::filesystem::path& profile_dir;
  core::ByteView storage_key;
  const crypto::Ed25519KeyPair& identity;
  std::string_view own_public_key;
  const core::Clock& clock;
};

// The stored message is looked up before the payload is parsed, so an event for a message already
// here is a Duplicate whatever its payload holds.
core::Result<Settled> merge_message_out(const MergeInputs& in, const SyncJournalEvent& event) {
  HALVO_TRY_ASSIGN(auto known, message_exists(in.storage, event.message_id));
  if (known) {
    return Settled{SyncApplyOutcome::Duplicate, event.message_id};
  }
  auto message = records::CanonicalMessageEvent::deserialize(event.payload_json);
  // The lookup above used the event's id while the store below works from the payload. Without
  // this match a message could be stored under an id that was never looked up, or in another
  // conversation.
  if (!message || message->kind != "message" || message->message_id != event.message_id ||
      message->conversation_key != event.conversation_key) {
    return core::fail(mismatch());
  }
  HALVO_TRY_ASSIGN(auto stored,
                   apply_synced_outbound_message(in.storage, in.storage_key, in.own_public_key,
                                                 *message, std::nullopt, in.clock));
  crypto::secure_wipe(message->text);
  return Settled{stored ? SyncApplyOutcome::Applied : SyncApplyOutcome::Deferred, event.message_id};
}

core::Result<Settled> merge_message_in(const MergeInputs& in, const SyncJournalEvent& event) {
  HALVO_TRY_ASSIGN(auto known, message_exists(in.storage, event.message_id));
  if (known) {
    return Settled{SyncApplyOutcome::Duplicate, event.message_id};
  }
  auto envelope = records::parse_message_envelope_json(event.payload_json);
  // In a direct chat the conversation key is the contact's public key, so an inbound envelope has
  // to come from that key. The recipient must be present because it is dereferenced right after.
  if (!envelope || envelope->sender_public_key != event.conversation_key ||
      envelope->message_id != event.message_id || !envelope->recipient_public_key) {
    return core::fail(mismatch());
  }
  const std::string recipient = *envelope->recipient_public_key;
  HALVO_TRY_ASSIGN(auto stored, apply_synced_inbound_message(
                                    in.storage, in.profile_dir, in.storage_key, in.identity,
                                    recipient, *envelope, event.payload_json, in.clock));
  // False means that the sender is no contact or is blocked. Deferred keeps the event out of the
  // ledger, so a delivery after the contact is added or unblocked can still store the message.
  return Settled{stored ? SyncApplyOutcome::Applied : SyncApplyOutcome::Deferred, event.message_id};
}

core::Result<Settled> merge_own_mutation(const MergeInputs& in, const SyncJournalEvent& event) {
  auto payload = CanonicalMutationEvent::deserialize(event.payload_json);
  if (!payload) {
    return core::fail(mismatch());
  }
  MessageMutationRequest mutation;
  if (payload->kind == "delete") {
    mutation = MutationDelete{payload->target_message_id};
  } else if (payload->kind == "edit") {
    mutation = MutationEdit{payload->target_message_id, payload->new_text.value_or(std::string())};
  } else {
    return core::fail(mismatch());
  }
  HALVO_TRY_ASSIGN(auto present, message_exists(in.storage, payload->target_message_id));
  if (!present) {
    // Its message comes later; a later sync applies it.
    return Settled{SyncApplyOutcome::Deferred, payload->target_message_id};
  }
  // The own key and "outbound" name the user as the author of the change; merge_contact_mutation
  // passes the envelope's sender and "inbound" instead.
  HALVO_TRY(apply_message_mutation(in.storage, in.storage_key, in.own_public_key, "outbound",
                                   mutation, in.clock));
  return Settled{SyncApplyOutcome::Applied, payload->target_message_id};
}

// Which message changes, and how, stands only inside the sealed body, so the envelope has to be
// opened before the target can be looked up.
core::Result<Settled> merge_contact_mutation(const MergeInputs& in, const SyncJournalEvent& event) {
  auto envelope = records::parse_message_envelope_json(event.payload_json);
  if (!envelope || envelope->sender_public_key != event.conversation_key) {
    return core::fail(mismatch());
  }
  HALVO_TRY_ASSIGN(auto plaintext,
                   records::open_message_envelope(in.storage_key, in.identity, *envelope));
  const records::ParsedMessageBody body = records::parse_message_plaintext(plaintext);
  crypto::secure_wipe(plaintext);
  // An envelope that opens to an ordinary message carries no change to apply and is refused under
  // these kinds.
  if (!body.mutation) {
    return core::fail(mismatch());
  }
  HALVO_TRY_ASSIGN(auto present, message_exists(in.storage, body.mutation->target));
  if (!present) {
    return Settled{SyncApplyOutcome::Deferred, body.mutation->target};
  }
  HALVO_TRY(apply_message_mutation(in.storage, in.storage_key, envelope->sender_public_key,
                                   "inbound", mutation_of(*body.mutation), in.clock));
  return Settled{SyncApplyOutcome::Applied, body.mutation->target};
}

core::Result<Settled> merge_read_state(const MergeInputs& in, const SyncJournalEvent& event) {
  auto payload = records::ReadStateEvent::deserialize(event.payload_json);
  if (!payload) {
    return core::fail(mismatch());
  }
  HALVO_TRY_ASSIGN(auto chat_id,
                   detail::query_first_text(
                       in.storage,
                       "SELECT c.id FROM chats c JOIN chat_members m ON m.chat_id = c.id WHERE "
                       "c.chat_type = 'direct' AND m.public_key = ?1 LIMIT 1",
                       {payload->conversation_key}));
  if (!chat_id) {
    return Settled{SyncApplyOutcome::Deferred, payload->conversation_key};
  }
  // The read_at IS NULL condition keeps the time of an earlier read and makes the count cover
  // newly read rows only. With unread messages of 10:00 and 10:05, a mark up to 10:03 changes one
  // row and is Applied. If the 10:00 message was read already, it changes none and is a Duplicate,
  // which stays out of the ledger and can be tried again.
  HALVO_TRY_ASSIGN(auto changed,
                   in.storage.execute("UPDATE messages SET read_at = ?1 WHERE chat_id = ?2 AND "
                                      "direction = 'inbound' AND read_at IS NULL AND "
                                      "created_at <= ?3",
                                      {payload->read_at, *chat_id, payload->up_to_created_at}));
  return Settled{changed > 0 ? SyncApplyOutcome::Applied : SyncApplyOutcome::Duplicate,
                 payload->conversation_key};
}

core::Result<Settled> merge_one(const MergeInputs& in, const SyncJournalEvent& event) {
  const std::string& kind = event.kind;
  if (kind == "message_out") {
    return merge_message_out(in, event);
  }
  if (kind == "message_in") {
    return merge_message_in(in, event);
  }
  if (kind == "edit_out" || kind == "delete_out") {
    return merge_own_mutation(in, event);
  }
  if (kind == "edit_in" || kind == "delete_in") {
    return merge_contact_mutation(in, event);
  }
  if (kind == "read_state") {
    return merge_read_state(in, event);
  }
  // No error here: one event of an unknown kind would otherwise undo the whole batch and block the
  // events around it.
  core::log_debug(kLog, "sync merge skipped unknown event kind", {{"kind", kind}});
  return Settled{SyncApplyOutcome::Deferred, {}};
}

}  // namespace

SyncMergeCounts count_outcomes(std::span<const SyncApplyOutcome> outcomes) {
  SyncMergeCounts counts;
  for (const auto outcome : outcomes) {
    switch (outcome) {
      case SyncApplyOutcome::Applied:
        ++counts.applied;
        break;
      case SyncApplyOutcome::Duplicate:
        ++counts.duplicate;
        break;
      case SyncApplyOutcome::Deferred:
        ++counts.deferred;
        break;
    }
  }
  return counts;
}

std::vector<SyncJournalEvent> sync_merge_order(std::span<const SyncJournalEvent> events) {
  std::vector<SyncJournalEvent> sorted(events.begin(), events.end());
  // Stamps compare as text, which matches time order for the fixed-width hex that
  // format_created_hlc writes: 9 ms ends in "09" and sorts before 16 ms, which ends in "10", while
  // unpadded "9" would sort after "10". The order lets a message land before its edit; an edit
  // tried first would find no target and be Deferred.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_hlc, a.origin_device_id, a.sequence) <
           std::tie(b.created_hlc, b.origin_device_id, b.sequence);
  });
  return sorted;
}

// Finds applied events only, since merge_sync_events writes no row for the other outcomes.
core::Result<bool> sync_event_settled(Storage& storage, std::string_view origin_device_id,
                                      std::int64_t sequence) {
  return detail::query_has_row(storage,
                               "SELECT 1 FROM sync_applied_events WHERE origin_device_id = ?1 AND "
                               "sequence = ?2",
                               {origin_device_id, sequence});
}

core::Result<std::vector<SyncApplyOutcome>> merge_sync_events(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    std::span<const SyncJournalEvent> events, const core::Clock& clock) {
  const MergeInputs in{storage, profile_dir, storage_key, identity, own_public_key, clock};
  const std::vector<SyncJournalEvent> sorted = sync_merge_order(events);
  std::vector<SyncApplyOutcome> outcomes;
  outcomes.reserve(sorted.size());
  // An empty batch returns before a write transaction is opened.
  if (sorted.empty()) {
    return outcomes;
  }
  HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "sync_merge_batch"));
  const std::string now = core::format_rfc3339(clock.wall_now());
  for (const auto& event : sorted) {
    // Asked inside the loop, not once up front, so that an event listed twice in one batch is
    // caught too: the first copy of sequence 7 is Applied and adds its row, the second finds that
    // row and is a Duplicate.
    HALVO_TRY_ASSIGN(auto settled,
                     sync_event_settled(storage, event.origin_device_id, event.sequence));
    if (settled) {
      outcomes.push_back(SyncApplyOutcome::Duplicate);
      continue;
    }
    HALVO_TRY_ASSIGN(auto settled_now, merge_one(in, event));
    if (settled_now.outcome == SyncApplyOutcome::Applied) {
      HALVO_TRY(storage.execute(
          "INSERT OR IGNORE INTO sync_applied_events(origin_device_id, sequence, target, "
          "settled_at) VALUES (?1, ?2, ?3, ?4)",
          {event.origin_device_id, event.sequence, settled_now.target, now}));
    }
    outcomes.push_back(settled_now.outcome);
  }
  // The outcomes are handed out only once the commit has succeeded; if it fails, the caller gets
  // the error instead.
  HALVO_TRY(unit.commit());
  return outcomes;
}

// A synced envelope arrives without a live connection to its sender, so the peer id and
// fingerprint are taken from the contact row found by the sender's public key.
core::Result<bool> apply_synced_inbound_message(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    const records::MessageEnvelope& envelope, std::string_view journal_payload,
    const core::Clock& clock) {
  struct ContactRow {
    std::string peer_id;
    std::string fingerprint;
    std::string trust;
  };
  HALVO_TRY_ASSIGN(
      auto contact,
      detail::query_optional_row(
          storage, "SELECT peer_id, fingerprint, trust_status FROM contacts WHERE public_key = ?1",
          {envelope.sender_public_key}, [](const Statement& row) -> core::Result<ContactRow> {
            HALVO_TRY_ASSIGN(auto peer, row.column_text(0));
            HALVO_TRY_ASSIGN(auto fingerprint, row.column_text(1));
            HALVO_TRY_ASSIGN(auto trust, row.column_text(2));
            return ContactRow{std::move(peer), std::move(fingerprint), std::move(trust)};
          }));
  if (!contact || contact->trust == "blocked") {
    return false;
  }
  InboundSender sender;
  sender.peer_id = contact->peer_id;
  sender.fingerprint = contact->fingerprint;
  HALVO_TRY(apply_inbound_message(storage, profile_dir, storage_key, identity, sender,
                                  own_public_key, envelope, journal_payload, std::nullopt, clock));
  return true;
}

}  // namespace halvo::storage
