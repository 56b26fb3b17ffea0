// Applying an end-to-end encrypted message that arrived from a peer (or from an own device by
// sync): the envelope is checked, authenticated and opened, and its body is applied as a
// transfer-control note, an edit or deletion, or stored as a new message (an unknown sender
// becomes a pending contact with a direct chat; an attached file is registered and answered with
// an accept or decline note).
//
// A new message is written in one transaction together with its contact, chat, attachment row,
// decision note and journal entry. A repeated message id writes nothing. Errors: the checks'
// fixed variants (InvalidProtocolVersion, InvalidEnvelopeVersion, MessageDecryptionFailed,
// InvalidSignature, MessageDeliveryFailed for a bad manifest or quote, ContactNotFound for a
// blocked sender, PendingContactLimit); Internal with SQLite's text for database failures.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/envelope.h"
#include "records/message_body.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {

inline constexpr std::string_view kEnvelopeSuiteV1 = "x25519+hkdf+chacha20poly1305+ed25519-v1";

struct InboundSender {
  std::string display_name;
  std::string peer_id;  // authenticated by the connection
  std::string fingerprint;
  std::vector<std::string> listen_addrs;
};

struct ContactRequest {
  std::string contact_id;
  std::string display_name;
  friend bool operator==(const ContactRequest&, const ContactRequest&) = default;
};

struct InboundMessageOutcome {
  MessageView message;
  std::optional<ContactRequest> contact_request;
  bool stored = false;  // a new message row was written
  // The recipient accepted or resumed one of this side's attachments: its outbox row is due
  // again, and the stream waits only for a wake of the outbox.
  bool outbox_reopened = false;
};

// The checks every received message body passes, wherever it arrives from (live, device sync,
// chat restore): the attachment manifest and the quote limits. MessageDeliveryFailed otherwise.
[[nodiscard]] core::Result<void> check_inbound_message_body(const records::ParsedMessageBody& body);

// The envelope's time read as RFC 3339 and written in UTC; text that does not read is now.
[[nodiscard]] std::string normalize_envelope_created_at(
    std::string_view created_at, const core::Clock& clock = core::SystemClock::instance());

// Told the chat and message id of a new message as soon as its rows are committed, before the
// message is read back: a reader of the chat (the page) may start while the apply finishes.
using InboundCommitted = std::function<void(std::string_view chat_id, std::string_view message_id)>;

// `read_back`, when given, is the connection that reads the message back once its writes are
// committed (otherwise `storage`): a caller that applies message after message on one
// connection keeps the apply's own statements within that connection's statement cache.
// `committed`, when set, is called once for a new message right after its commit (never for a
// repeated one, an edit, a deletion or a transfer-control note), also when the read-back then
// fails.
[[nodiscard]] core::Result<InboundMessageOutcome> apply_inbound_message(
    Storage& storage, const std::filesystem::path& profile_dir, core::ByteView storage_key,
    const crypto::Ed25519KeyPair& identity, const InboundSender& sender,
    std::string_view own_public_key, const records::MessageEnvelope& envelope,
    std::string_view journal_payload, std::optional<bool> peer_transfer_control,
    const core::Clock& clock = core::SystemClock::instance(), Storage* read_back = nullptr,
    const InboundCommitted& committed = {});

}  // namespace halvo::storage
