/*
 * Takes a received envelope from its checks to its effect in the database. Once the envelope is
 * verified, an outer transaction records that the sender was seen, then the plaintext is opened
 * and its body picks one of three ways: a transfer control, an edit or deletion, or a message to
 * store. The first two commit the outer transaction early, while a new message nests its rows in
 * it and commits both at the end. Whatever is read back for the caller is read after those
 * commits, because the reader may be a different connection.
 */
#include "storage/inbound_message.h"

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_json.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/attachment_transfer.h"
#include "storage/contact_rebinding.h"
#include "storage/contact_request_room.h"
#include "storage/contact_routes.h"
#include "storage/contacts.h"
#include "storage/inbound_attachment.h"
#include "storage/message_mutation.h"
#include "storage/messages.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_atomic.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::inbound_message"};

// Compares the plain fields first and verifies the signature last. Version and suite must match as
// a pair: version 1 with the suite of version 2 is refused although each value is known by itself.
// An envelope that names no recipient passes the recipient test, while one naming another key
// fails as MessageDecryptionFailed.
core::Result<void> check_envelope(const records::MessageEnvelope& envelope,
                                  std::string_view own_public_key) {
  if (envelope.protocol_version != kMessageProtocolVersion) {
    return core::fail(core::AppErrorKind::InvalidProtocolVersion);
  }
  const bool suite_ok = (envelope.message_envelope_version == 1 &&
                         envelope.crypto_suite_version == kEnvelopeSuiteV1) ||
                        (envelope.message_envelope_version == 2 &&
                         envelope.crypto_suite_version == kMessageCryptoSuite);
  if (!suite_ok) {
    return core::fail(core::AppErrorKind::InvalidEnvelopeVersion);
  }
  if (envelope.recipient_public_key && *envelope.recipient_public_key != own_public_key) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  return records::verify_message_envelope(envelope);
}

// Registers the inbound attachment and, unless the decision is still open or the sender cannot
// handle notes, queues the decision note (sequence 1); inside the caller's transaction.
core::Result<void> register_attachment(
    Storage& storage, core::ByteView storage_key, const crypto::Ed25519KeyPair& identity,
    std::string_view own_public_key, const records::MessageEnvelope& envelope,
    std::string_view chat_id, const records::AttachmentManifestWire& manifest,
    std::optional<bool> peer_transfer_control, const std::string& received_at) {
  const std::string media_kind(attachment_media_kind(manifest.mime_type));
  HALVO_TRY_ASSIGN(auto decision, decide_inbound_attachment(storage, envelope.sender_public_key,
                                                            media_kind, manifest.size_bytes));
  const bool declined = decision == "declined";
  HALVO_TRY_ASSIGN(auto name, crypto::encrypt_field(storage_key, manifest.file_name));
  HALVO_TRY_ASSIGN(auto file_key, crypto::encrypt_field(storage_key, manifest.file_key_b64));
  // Three states are stored: 1 and 0 for a known answer, NULL when it is not known whether the
  // peer handles control notes.
  const std::optional<std::int64_t> control =
      peer_transfer_control ? std::optional<std::int64_t>(*peer_transfer_control ? 1 : 0)
                            : std::nullopt;
  // ?7 fills both size_bytes and total_bytes, and ?13 both timestamps. A declined file is recorded
  // at once as failed with the reason "contact_policy"; an accepted or awaiting one starts as
  // pending, and receiver_decision tells those two apart. OR IGNORE lets a row that conflicts with
  // an existing one be skipped without failing the message.
  HALVO_TRY(storage.execute(
      "INSERT OR IGNORE INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, file_key_b64_encrypted, "
      "chunk_size, chunk_count, status, bytes_transferred, total_bytes, local_rel_path, "
      "created_at, updated_at, receiver_decision, terminal_reason, peer_transfer_control) VALUES "
      "(?1, ?2, ?3, 'inbound', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, ?7, NULL, ?13, ?13, ?14, "
      "?15, ?16)",
      {core::new_uuid_v4(), envelope.message_id, manifest.transfer_id, name, manifest.mime_type,
       media_kind, manifest.size_bytes, manifest.sha256_b64, file_key, manifest.chunk_size,
       manifest.chunk_count, declined ? "failed" : "pending", received_at, decision,
       declined ? std::optional<std::string>("contact_policy") : std::nullopt, control}));
  // An empty optional does not compare equal to false, so a peer whose support is unknown still
  // gets the note; a known "no" suppresses it.
  if (peer_transfer_control == false || decision == "awaiting") {
    return {};
  }
  records::AttachmentControl note{
      declined ? records::AttachmentAction::Decline : records::AttachmentAction::Accept,
      envelope.message_id, manifest.transfer_id, 1};
  auto sealed = records::seal_attachment_control_message(
      storage_key, identity, chat_id, own_public_key, envelope.sender_public_key, note);
  // Failing to seal the note does not fail the message: its attachment row stays with the
  // decision, no outbox row is written and control_seq_local is left as it was.
  if (!sealed) {
    log_warn(kLog, "attachment decision control envelope failed", {{"err", sealed.error()}});
    return {};
  }
  // The outbox row carries the note's own message id, not that of the message it answers.
  // next_retry_at equals the receive time, so the note is due immediately.
  HALVO_TRY(storage.execute(
      "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, next_retry_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', "
      "0, ?6, ?6, ?6)",
      {core::new_uuid_v4(), sealed->message_id, chat_id, envelope.sender_public_key,
       records::message_envelope_to_json(*sealed), received_at}));
  // Matches the sequence 1 given to the note above, and is set after the note is queued so that
  // the number stands for a note that exists.
  HALVO_TRY(storage.execute(
      "UPDATE message_attachments SET control_seq_local = 1 WHERE message_id = ?1 AND "
      "transfer_id = ?2",
      {envelope.message_id, manifest.transfer_id}));
  return {};
}

// Commits the last-seen unit exactly once: explicitly, with the commit's error, or on the way out
// of a failure (the failure is what is returned then). Inside a caller's transaction (a synced
// page) the unit is a savepoint that the caller's commit or rollback settles.
class LastSeenCommit {
 public:
  // Keeps a reference, so the optional must outlive this object: declare it first.
  explicit LastSeenCommit(std::optional<AtomicWrite>& tx) : tx_(tx) {}
  LastSeenCommit(const LastSeenCommit&) = delete;
  LastSeenCommit& operator=(const LastSeenCommit&) = delete;
  ~LastSeenCommit() {
    if (tx_) {
      (void)tx_->commit();
    }
  }
  [[nodiscard]] core::Result<void> commit() const {
    // Precondition: the unit is still open, as the optional is dereferenced unchecked. It is
    // emptied even when the commit fails, which keeps the destructor from committing a second
    // time.
    auto committed = tx_->commit();
    tx_.reset();
    return committed;
  }

 private:
  std::optional<AtomicWrite>& tx_;
};

// Returns the contact's direct chat, or creates one with the contact as its single member row. It
// opens no transaction, so the caller must hold one; otherwise a failure on the second insert
// would leave a chat without a member.
core::Result<std::string> chat_for_contact(Storage& storage, std::string_view contact_id,
                                           std::string_view public_key, const std::string& now) {
  HALVO_TRY_ASSIGN(auto existing, direct_chat_id_by_contact(storage, contact_id));
  if (existing) {
    return std::move(*existing);
  }
  // Created here rather than through the chat writer, which opens its own transaction.
  std::string chat_id = core::new_uuid_v4();
  HALVO_TRY(storage.execute(
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES (?1, 'direct', ?2, ?2)",
      {chat_id, now}));
  HALVO_TRY(storage.execute(
      "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 'member', ?5)",
      {core::new_uuid_v4(), chat_id, contact_id, public_key, now}));
  return chat_id;
}

}  // namespace

// An absent attachment or quote passes. The validators' own errors are replaced by one fixed
// variant, so a caller cannot tell which part was bad.
core::Result<void> check_inbound_message_body(const records::ParsedMessageBody& body) {
  if (body.attachment) {
    if (!records::validate_attachment_manifest(*body.attachment)) {
      return core::fail(core::AppErrorKind::MessageDeliveryFailed);
    }
  }
  if (body.quote) {
    if (!records::validate_quoted_message(*body.quote)) {
      return core::fail(core::AppErrorKind::MessageDeliveryFailed);
    }
  }
  return {};
}

// A time of 12:00 at +02:00 comes out as 10:00 UTC. Unreadable text falls back to the clock
// instead of failing, so a malformed time cannot block a message.
std::string normalize_envelope_created_at(std::string_view created_at, const core::Clock& clock) {
  if (auto parsed = core::parse_rfc3339(created_at)) {
    return core::format_rfc3339(*parsed);
  }
  return core::format_rfc3339(clock.wall_now());
}

core::Result<InboundMessageOutcome> apply_inbound_message(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, const InboundSender& sender,
    std::string_view own_public_key, const records::MessageEnvelope& envelope,
    std::string_view journal_payload, std::optional<bool> peer_transfer_control,
    const core::Clock& clock, Storage* read_back, const InboundCommitted& committed) {
  // Comes before any write: an envelope that fails here does not even update the last-seen time.
  HALVO_TRY(check_envelope(envelope, own_public_key));
  // Every read-back below runs after the commits that wrote what it reads.
  Storage& reader = read_back != nullptr ? *read_back : storage;
  const std::string now = core::format_rfc3339(clock.wall_now());
  // The sender's last-seen time is written first and kept whatever follows. It is written in a
  // transaction that a new message's rows then join (under a savepoint of their own), so that
  // storing a message commits once; every other way out commits the last-seen time alone.
  std::optional<AtomicWrite> last_seen;
  {
    HALVO_TRY_ASSIGN(auto begun, AtomicWrite::begin(storage, "inbound_last_seen"));
    last_seen.emplace(std::move(begun));
  }
  // Declared after last_seen, so it is destroyed first and can still commit it. From here each
  // early return, including those inside the HALVO_TRY macros, keeps the last-seen time.
  const LastSeenCommit keep_last_seen(last_seen);
  // Goes by the peer id of the connection, not by the key in the envelope. The contact found by
  // that key is updated separately further down.
  HALVO_TRY(touch_contact_last_seen(storage, sender.peer_id, now));
  // Bound in place (not moved out), so the wipe below reaches the only copy of the plaintext.
  // check_envelope verified the signature above.
  HALVO_TRY_ASSIGN(auto&& plaintext,
                   records::open_verified_message_envelope(storage_key, identity, envelope));
  const records::ParsedMessageBody body = records::parse_message_plaintext(plaintext);
  crypto::secure_wipe(plaintext);
  if (body.attachment_control || body.mutation) {
    // These two apply their changes in transactions of their own.
    HALVO_TRY(keep_last_seen.commit());
  }

  if (body.attachment_control) {
    HALVO_TRY_ASSIGN(auto changed,
                     apply_peer_attachment_control(storage, profile_dir, envelope.sender_public_key,
                                                   *body.attachment_control, clock));
    if (changed) {
      log_info(kLog, "attachment transfer control applied",
               {{"target_message_id", body.attachment_control->target},
                {"transfer_id", body.attachment_control->transfer_id},
                {"action", records::attachment_action_text(body.attachment_control->action)},
                {"seq", static_cast<long long>(body.attachment_control->seq)}});
    }
    // The view is of the attachment's message, not of the control note, which gets no message row
    // here. If it cannot be read, a placeholder under the note's id is returned and the call still
    // succeeds.
    auto view = get_message_view(reader, storage_key, body.attachment_control->target);
    const auto action = body.attachment_control->action;
    // A repeated or outdated note that changed nothing does not wake the outbox, nor does a
    // decline. The target must also be outbound, since it is this side's sending that resumes.
    const bool reopened = changed && view && view->direction == "outbound" &&
                          (action == records::AttachmentAction::Accept ||
                           action == records::AttachmentAction::Resume);
    return InboundMessageOutcome{
        view ? std::move(*view) : placeholder_message_view(envelope.message_id, clock),
        std::nullopt, false, reopened};
  }

  if (body.mutation) {
    const bool deletion = body.mutation->kind == records::MessageMutation::Kind::Delete;
    const MessageMutationRequest request =
        deletion
            ? MessageMutationRequest(MutationDelete{body.mutation->target})
            : MessageMutationRequest(MutationEdit{body.mutation->target, body.mutation->new_text});
    HALVO_TRY_ASSIGN(auto view,
                     apply_message_mutation(storage, storage_key, envelope.sender_public_key,
                                            "inbound", request, clock));
    // Reached once the edit or deletion has succeeded. A journal failure is logged and not
    // returned, because the change itself already stands. The entry is filed under the id of the
    // envelope that carried the change, not under its target.
    auto appended = sync_journal_append(storage, storage_key, envelope.sender_public_key,
                                        deletion ? SyncEventKind::DeleteIn : SyncEventKind::EditIn,
                                        envelope.message_id, journal_payload, clock);
    if (!appended) {
      log_warn(kLog, "sync journal inbound mutation append failed",
               {{"err", appended.error()}, {"message_id", envelope.message_id}});
    }
    return InboundMessageOutcome{std::move(view), std::nullopt, false, false};
  }

  // Checked ahead of the duplicate test, so a bad manifest or quote is an error even under an id
  // that is already stored.
  HALVO_TRY(check_inbound_message_body(body));
  HALVO_TRY_ASSIGN(auto exists, message_exists(storage, envelope.message_id));
  if (exists) {
    // Committed before the read so that the last-seen time does not hold a transaction open during
    // it. The caller gets the message as stored earlier, with stored left false.
    HALVO_TRY(keep_last_seen.commit());
    HALVO_TRY_ASSIGN(auto view, get_message_view(reader, storage_key, envelope.message_id));
    return InboundMessageOutcome{std::move(view), std::nullopt, false, false};
  }

  std::optional<ContactRequest> request;
  std::vector<std::string> evicted_files;
  std::string chat_id;
  {
    // Any failure from here undoes the message's writes and keeps the last-seen time.
    HALVO_TRY_ASSIGN(auto unit, AtomicWrite::begin(storage, "inbound_message"));
    HALVO_TRY_ASSIGN(auto trust, query_contact_trust_by_key(storage, envelope.sender_public_key));
    std::string contact_id;
    if (trust) {
      // A blocked sender gets the same error as a missing contact. The return rolls back the inner
      // unit, while the last-seen time is still committed.
      if (trust->second == "blocked") {
        return core::fail(core::AppErrorKind::ContactNotFound);
      }
      contact_id = trust->first;
      HALVO_TRY(
          upsert_contact_route(storage, sender.peer_id, sender.listen_addrs, "sender_hint", clock));
    } else {
      HALVO_TRY_ASSIGN(auto pending, count_pending_contact_requests(storage));
      // At exactly the limit one request must go before another is added, so the number pending
      // does not grow. The eviction belongs to the same unit as the insert: if storing the message
      // fails later, the evicted request is back.
      if (pending >= kPendingContactLimit) {
        // A full table takes a new request only in the place of an unanswered one that gives
        // way; otherwise strangers could shut every later contact out for good.
        HALVO_TRY_ASSIGN(auto evicted, evict_stale_contact_request(storage, clock));
        if (!evicted) {
          return core::fail(core::AppErrorKind::PendingContactLimit);
        }
        log_info(kLog, "contact request dropped to make room for a new one",
                 {{"contact_id", evicted->contact_id}});
        // Just the paths are kept here. Deleting the files now could not be undone if the unit
        // rolled back, and restored rows would point at missing files.
        evicted_files = std::move(evicted->attachment_paths);
      }
      HALVO_TRY_ASSIGN(auto created,
                       insert_pending_contact(storage, storage_key, sender.display_name,
                                              sender.peer_id, envelope.sender_public_key,
                                              sender.fingerprint, sender.listen_addrs, clock));
      contact_id = created;
      // Set for a sender without a contact row, so the outcome reports a request once and not
      // again for that contact's later messages.
      request = ContactRequest{contact_id, sender.display_name};
    }
    HALVO_TRY_ASSIGN(chat_id,
                     chat_for_contact(storage, contact_id, envelope.sender_public_key, now));
    // Two times are stored side by side: created_at is the sender's claim, received_at this
    // device's clock. display_at below is worked out from both and from the chat's existing
    // messages.
    const std::string created_at = normalize_envelope_created_at(envelope.created_at, clock);
    const std::string received_at = core::format_rfc3339(clock.wall_now());
    HALVO_TRY(
        storage.execute("UPDATE contacts SET last_seen_at = ?1, updated_at = ?1 WHERE id = ?2",
                        {received_at, contact_id}));
    std::optional<std::string> excerpt;
    if (body.quote) {
      HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_field(storage_key, body.quote->excerpt));
      excerpt = std::move(sealed);
    }
    const std::string display_at = display_after_newest(
        storage, chat_id, next_outbound_display_at(storage, chat_id, created_at, received_at),
        received_at);
    HALVO_TRY_ASSIGN(auto encrypted, crypto::encrypt_field(storage_key, body.text));
    HALVO_TRY(storage.execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at, received_at, display_at, quoted_message_id, "
        "quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, ?3, ?4, ?5, "
        "'inbound', ?6, 'delivered', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        {core::new_uuid_v4(), envelope.message_id, chat_id, envelope.sender_public_key,
         own_public_key, encrypted, envelope.protocol_version, envelope.message_envelope_version,
         envelope.crypto_suite_version, created_at, received_at, display_at,
         body.quote ? std::optional<std::string>(body.quote->message_id) : std::nullopt, excerpt,
         body.quote ? std::optional<std::string>(body.quote->author_public_key) : std::nullopt}));
    if (body.attachment) {
      HALVO_TRY(register_attachment(storage, storage_key, identity, own_public_key, envelope,
                                    chat_id, *body.attachment, peer_transfer_control, received_at));
    }
    // Appended inside the unit, so a rolled back message leaves no journal entry. The reverse does
    // not hold: a failed append is logged and the message is stored without one.
    auto appended =
        sync_journal_append(storage, storage_key, envelope.sender_public_key,
                            SyncEventKind::MessageIn, envelope.message_id, journal_payload, clock);
    if (!appended) {
      log_warn(kLog, "sync journal inbound append failed",
               {{"err", appended.error()}, {"message_id", envelope.message_id}});
    }
    // The inner unit has to finish before the outer one it is nested in. If either commit fails,
    // the error returns before the callback runs or a file is removed.
    HALVO_TRY(unit.commit());
    HALVO_TRY(keep_last_seen.commit());
  }
  if (committed) {
    committed(chat_id, envelope.message_id);
  }
  // The list is empty unless a request was evicted above; by now the rows that named these files
  // are gone.
  remove_attachment_files(profile_dir, evicted_files);
  // An error from this read does not undo the message, which is already committed. A later
  // delivery of the same id takes the duplicate path above.
  HALVO_TRY_ASSIGN(auto view, get_message_view(reader, storage_key, envelope.message_id));
  return InboundMessageOutcome{std::move(view), std::move(request), true, false};
}

}  // namespace halvo::storage
