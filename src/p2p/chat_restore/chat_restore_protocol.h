// What both ends of a chat-history restore agree on: the admission check the answering node
// applies to a request, the texts the request and bundle signatures cover, and signing and
// verifying them.
//
// The request is signed by the asking device's signing key over
//   "halvo-chat-restore:v1|" request_id | account_id | device_id | max_events | max_bytes |
//   created_at | expires_at
// (the descriptor's account and device ids; decimals without sign or padding). The cursors are
// left out, so one signed request is sent again with moved cursors for each page. A bundle is
// signed by the answering profile's identity key over
//   "halvo-chat-restore-bundle:v1|" request_id "|" base64(SHA-256(compact JSON array of events))
// with each event's seven members in their wire order.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/signature.h"
#include "p2p/chat_restore/chat_restore_records.h"

namespace halvo::p2p {

// Refusals of a request, as the Denied reasons carry them.
inline constexpr std::string_view kRestoreUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kRestoreNotVerifiedContact = "not_a_verified_contact";
inline constexpr std::string_view kRestoreInvalidRequest = "invalid_request";
inline constexpr std::string_view kRestoreRequestExpired = "request_expired";
inline constexpr std::string_view kRestoreDescriptorRejected = "descriptor_rejected";
inline constexpr std::string_view kRestoreDescriptorPeerMismatch = "descriptor_peer_mismatch";
inline constexpr std::string_view kRestoreInvalidSignature = "invalid_signature";
// Bundle verification failures.
inline constexpr std::string_view kRestoreInvalidBundle = "invalid_bundle";
inline constexpr std::string_view kRestoreInvalidBundleSignature = "invalid_bundle_signature";

// The longest validity window a request may claim, and how long after its expiry it is still
// taken (clock drift between the two devices).
inline constexpr std::chrono::seconds kRestoreRequestMaxWindow{240};
inline constexpr std::chrono::seconds kRestoreRequestGrace{60};

[[nodiscard]] std::string chat_restore_request_signing_text(const ChatRestoreRequest& request);
// Signs the request text with the device signing key into `request.signature`.
void sign_chat_restore_request(ChatRestoreRequest& request,
                               const crypto::Ed25519KeyPair& device_signing_key);

[[nodiscard]] std::string chat_restore_bundle_signing_text(
    std::string_view request_id, std::span<const storage::SyncJournalEvent> events);
// Standard base64 of the identity key's signature over the bundle text.
[[nodiscard]] std::string sign_chat_restore_bundle(
    const crypto::Ed25519KeyPair& identity, std::string_view request_id,
    std::span<const storage::SyncJournalEvent> events);
// None when the signature verifies under the contact's public key; kRestoreInvalidBundle when
// the key or the signature is not standard base64; kRestoreInvalidBundleSignature otherwise.
[[nodiscard]] std::optional<std::string_view> verify_chat_restore_bundle(
    std::string_view public_key_b64, std::string_view request_id,
    std::span<const storage::SyncJournalEvent> events, std::string_view signature_b64);

// What the answering side sends of one of its journal events to the requester (whose account
// key is `requester_public_key`): its own messages and changes unchanged; a message, edit or
// deletion it received from the requester re-labelled "peer_message_in", "peer_edit_in" or
// "peer_delete_in", its payload replaced by {"v":1,"envelope":...,"content_key_b64":...} with
// the message key this identity derives (left out when none), so that the requester can open
// its own envelope again. Nothing for other kinds, and nothing for a received event that is not
// the requester's own message in this conversation or whose key cannot be derived.
[[nodiscard]] std::optional<storage::SyncJournalEvent> chat_restore_item_for_peer(
    const crypto::Ed25519KeyPair& identity, std::string_view requester_public_key,
    const storage::SyncJournalEvent& event);

// The first refusal of the request that came on a connection from `requester_peer_id`, in this
// order: protocol; the requesting account a verified contact (`is_verified_contact`, which the
// caller looked up); both times readable, created before expiry and at most 240 s apart; now at
// most 60 s after expiry; the descriptor signed by its own account; the descriptor naming the
// connection's peer; the signing key and signature readable; the signature over the request
// text. None: admitted.
[[nodiscard]] std::optional<std::string_view> check_chat_restore_request(
    const ChatRestoreRequest& request, std::string_view requester_peer_id, bool is_verified_contact,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
