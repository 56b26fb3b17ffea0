/*
 * Builds the texts that request and bundle signatures cover, signs and verifies them, and decides
 * which requests and journal events are let through. Signer and verifier call the same text
 * function, so a change to a format string or to the event encoding makes peers with the former
 * text fail verification. No state is kept between calls: a refusal comes back as a reason and a
 * withheld event as an empty optional.
 */
#include "p2p/chat_restore/chat_restore_protocol.h"

#include <fmt/format.h>

#include "codec/members.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "records/envelope.h"
#include "records/envelope_json.h"
#include "storage/device_descriptor_store.h"

namespace halvo::p2p {

std::string chat_restore_request_signing_text(const ChatRestoreRequest& request) {
  // The limits are part of the text but the cursors are not: a later page may reuse the signature
  // only with the same max_events and max_bytes.
  return fmt::format("halvo-chat-restore:v1|{}|{}|{}|{}|{}|{}|{}", request.request_id,
                     request.requester_descriptor.account_id,
                     request.requester_descriptor.device_id, request.max_events, request.max_bytes,
                     request.created_at, request.expires_at);
}

void sign_chat_restore_request(ChatRestoreRequest& request,
                               const crypto::Ed25519KeyPair& device_signing_key) {
  // Must run after the other members are set, since a later change to a covered one breaks the
  // signature. The signature itself is not in the text, so signing again is harmless.
  const std::string text = chat_restore_request_signing_text(request);
  request.signature = crypto::sign_text_ed25519(device_signing_key, core::as_bytes(text));
}

std::string chat_restore_bundle_signing_text(std::string_view request_id,
                                             std::span<const storage::SyncJournalEvent> events) {
  // The order of events enters the digest, so the verifier must pass them in the order received.
  // An empty page is signed too, over the digest of an empty array.
  const std::vector<storage::SyncJournalEvent> list(events.begin(), events.end());
  const std::string json = codec::to_json(list);
  const auto digest = crypto::sha256(core::as_bytes(json));
  return fmt::format("halvo-chat-restore-bundle:v1|{}|{}", request_id, core::base64_encode(digest));
}

std::string sign_chat_restore_bundle(const crypto::Ed25519KeyPair& identity,
                                     std::string_view request_id,
                                     std::span<const storage::SyncJournalEvent> events) {
  const std::string text = chat_restore_bundle_signing_text(request_id, events);
  return crypto::sign_text_ed25519(identity, core::as_bytes(text));
}

std::optional<std::string_view> verify_chat_restore_bundle(
    std::string_view public_key_b64, std::string_view request_id,
    std::span<const storage::SyncJournalEvent> events, std::string_view signature_b64) {
  auto key = crypto::decode_base64_std(public_key_b64);
  auto signature = crypto::decode_base64_std(signature_b64);
  if (!key || !signature) {
    return kRestoreInvalidBundle;
  }
  const std::string text = chat_restore_bundle_signing_text(request_id, events);
  if (!crypto::verify_ed25519_signature(*key, core::as_bytes(text), *signature)) {
    return kRestoreInvalidBundleSignature;
  }
  return std::nullopt;
}

std::optional<storage::SyncJournalEvent> chat_restore_item_for_peer(
    const crypto::Ed25519KeyPair& identity, std::string_view requester_public_key,
    const storage::SyncJournalEvent& event) {
  if (event.kind == "message_out" || event.kind == "edit_out" || event.kind == "delete_out") {
    return event;
  }
  if (event.kind != "message_in" && event.kind != "edit_in" && event.kind != "delete_in") {
    return std::nullopt;
  }
  auto envelope = records::parse_message_envelope_json(event.payload_json);
  // The envelope must agree with both the requester and the journal row that holds it; a mismatch
  // in sender, message id or conversation withholds the event.
  if (!envelope || envelope->sender_public_key != requester_public_key ||
      envelope->message_id != event.message_id || event.conversation_key != requester_public_key) {
    return std::nullopt;
  }
  // Two levels of result: a failed derivation drops the event, while a success that holds no key
  // still sends the envelope, only without content_key_b64.
  auto key = records::derive_envelope_message_key(identity, *envelope);
  if (!key) {
    return std::nullopt;
  }
  // Starting from a copy keeps the sequence and origin device, which cursors are matched against;
  // only the kind and payload change.
  storage::SyncJournalEvent item = event;
  item.kind = "peer_" + event.kind;
  item.payload_json = R"({"v":1,"envelope":)";
  records::write_message_envelope_json(*envelope, item.payload_json);
  if (*key) {
    item.payload_json += R"(,"content_key_b64":")";
    item.payload_json += **key;
    item.payload_json += '"';
    // The key's own string is wiped once its text has been appended; the copy in the payload is
    // the one that is sent.
    crypto::secure_wipe(**key);
  }
  item.payload_json += '}';
  return item;
}

std::optional<std::string_view> check_chat_restore_request(
    const ChatRestoreRequest& request, std::string_view requester_peer_id, bool is_verified_contact,
    std::chrono::system_clock::time_point now) {
  if (request.protocol_version != kChatRestoreProtocol) {
    return kRestoreUnsupportedProtocol;
  }
  if (!is_verified_contact) {
    return kRestoreNotVerifiedContact;
  }
  const auto created = core::parse_rfc3339(request.created_at);
  const auto expires = core::parse_rfc3339(request.expires_at);
  // Equal times are refused. Created at 12:00:00, an expiry of 12:04:00 passes with exactly 240 s
  // and 12:04:01 does not.
  if (!created || !expires || !(*created < *expires) ||
      *expires - *created > kRestoreRequestMaxWindow) {
    return kRestoreInvalidRequest;
  }
  // With an expiry of 12:04:00 the request is still taken at 12:05:00 and refused after that.
  if (now > *expires + kRestoreRequestGrace) {
    return kRestoreRequestExpired;
  }
  const auto& descriptor = request.requester_descriptor;
  // The account id comes from the descriptor itself, so this ties the descriptor to a contact only
  // if the caller looked up is_verified_contact for that same id.
  if (!storage::verify_device_descriptor(descriptor, descriptor.account_id, now)) {
    return kRestoreDescriptorRejected;
  }
  if (descriptor.device_peer_id != requester_peer_id) {
    return kRestoreDescriptorPeerMismatch;
  }
  // This key is read from the descriptor, so the descriptor check has to come first: it is what
  // links the device's signature to the account.
  auto key = crypto::decode_base64_std(descriptor.device_signing_public_key);
  auto signature = crypto::decode_base64_std(request.signature);
  if (!key || !signature) {
    return kRestoreInvalidRequest;
  }
  const std::string text = chat_restore_request_signing_text(request);
  if (!crypto::verify_ed25519_signature(*key, core::as_bytes(text), *signature)) {
    return kRestoreInvalidSignature;
  }
  return std::nullopt;
}

}  // namespace halvo::p2p
