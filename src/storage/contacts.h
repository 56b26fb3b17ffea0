// The contact list of a profile (`contacts`): adding or refreshing a contact from an invite,
// inbound contact requests and their acceptance or rejection, trust changes, renaming, a
// contact's received avatar, deletion, and the small lookups other store areas use.
//
// Every function runs on the caller's Storage (one thread, one operation); those that read or
// write encrypted columns take the profile's 32-byte storage key. Database failures are Internal
// with SQLite's text; decryption failures while listing are MessageDecryptionFailed and fail the
// whole list. Times come from the given clock in the store's one RFC 3339 form.
//
// Trust moves only along these transitions: a new contact from a scanned invite is "verified",
// from any other source "unverified"; re-adding by scanning makes any status but "blocked"
// "verified"; accepting a request turns "pending" into "unverified"; verify, block and unblock
// set "verified", "blocked" and "unverified". A received avatar is stored only for a verified
// contact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::storage {

enum class TrustStatus { Pending, Unverified, Verified, Blocked };

[[nodiscard]] std::string_view trust_status_text(TrustStatus status) noexcept;
// None for any text but the four exact lowercase words.
[[nodiscard]] std::optional<TrustStatus> parse_trust_status(std::string_view text) noexcept;

// The source text of a contact added by scanning its invite.
inline constexpr std::string_view kInviteSourceQrScan = "qr_scan";
// The most inbound requests kept pending at once (the inbound path checks it).
inline constexpr std::int64_t kPendingContactLimit = 256;

// One entry of the contact list.
struct ContactView {
  std::string local_id;
  std::string display_name;
  std::string peer_id;
  std::string public_key;
  std::string fingerprint;
  std::vector<std::string> known_multiaddrs;
  std::string trust_status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_seen_at;
  std::string presence_status = "offline";
  std::string presence_label = "Offline";
  bool is_self = false;
  std::optional<std::string> peer_avatar_jpeg_base64;
  std::optional<std::uint64_t> peer_avatar_content_version;
  // The decrypted profile card when it reads as a JSON object (normalising it into the profile
  // card record is the profile-card code's matter).
  std::optional<std::string> peer_profile_extensions_json;

  friend bool operator==(const ContactView&, const ContactView&) = default;
};

// Every contact, latest updated first.
[[nodiscard]] core::Result<std::vector<ContactView>> select_contacts(Storage& storage,
                                                                     core::ByteView storage_key);

// Adds the invite's contact or refreshes the one that has its peer id, fingerprint or key, in
// one transaction; returns its view. InvalidInviteString for a bad invite, ContactAlreadyExists
// when the matching row has another key or fingerprint. A legacy (unsigned) invite refreshes
// only the display name and trust of an existing contact: its peer id and routes stay.
[[nodiscard]] core::Result<ContactView> add_contact_from_invite(
    Storage& storage, core::ByteView storage_key, std::string_view invite,
    std::string_view display_name, std::string_view source,
    const core::Clock& clock = core::SystemClock::instance());

// Records an inbound request as a "pending" row; returns its id. The fingerprint stored is the
// one computed from the key (InvalidSignature when the key is not base64 of 32 bytes); the
// `fingerprint` argument is not trusted and only kept for the callers' signature.
[[nodiscard]] core::Result<std::string> insert_pending_contact(
    Storage& storage, core::ByteView storage_key, std::string_view display_name,
    std::string_view peer_id, std::string_view public_key, std::string_view fingerprint,
    std::span<const std::string> multiaddrs,
    const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<std::int64_t> count_pending_contact_requests(Storage& storage);

// "pending" -> "unverified"; ContactNotFound when no pending row has the id.
[[nodiscard]] core::Result<void> promote_contact_request(
    Storage& storage, std::string_view contact_id,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes a pending request with its direct chats (messages, outbox, members, attachment rows
// and files); ContactNotFound when no pending row has the id, and nothing is deleted.
[[nodiscard]] core::Result<void> delete_contact_request(Storage& storage,
                                                        const std::filesystem::path& profile_dir,
                                                        std::string_view contact_id);

// Sets the trust status; ContactNotFound for an unknown id.
[[nodiscard]] core::Result<void> set_contact_trust(
    Storage& storage, std::string_view contact_id, TrustStatus trust,
    const core::Clock& clock = core::SystemClock::instance());

// Stores the trimmed name encrypted; InvalidInviteString for a blank name, ContactNotFound for
// an unknown id.
[[nodiscard]] core::Result<void> store_contact_name(
    Storage& storage, core::ByteView storage_key, std::string_view contact_id,
    std::string_view name, const core::Clock& clock = core::SystemClock::instance());

// Stores a verified contact's avatar when the offered version is newer than the stored one;
// true when a row was written.
[[nodiscard]] core::Result<bool> store_peer_avatar(
    Storage& storage, core::ByteView storage_key, std::string_view public_key,
    std::uint64_t content_version, std::string_view sha256, core::ByteView jpeg,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes the contact and its direct chats (messages, outbox rows, members, attachment rows,
// receipts, call-log rows) in one transaction, detaches its other memberships, then removes the
// chats' attachment files. ContactNotFound for an unknown id, with nothing changed.
[[nodiscard]] core::Result<void> delete_contact_rows(Storage& storage,
                                                     const std::filesystem::path& profile_dir,
                                                     std::string_view contact_id);

// (id, trust_status) of the first contact with the key; none when there is none.
[[nodiscard]] core::Result<std::optional<std::pair<std::string, std::string>>>
query_contact_trust_by_key(Storage& storage, std::string_view public_key);

// The two readers of the command layer's own statements (exactly one parameter: the contact id):
// peer_id, and (peer_id, public_key), of a verified contact; no row is the no-rows error.
[[nodiscard]] core::Result<std::string> query_row_verified_contact_peer(
    Statement& statement, std::string_view contact_id);
[[nodiscard]] core::Result<std::pair<std::string, std::string>> query_row_verified_contact_key(
    Statement& statement, std::string_view contact_id);

// The stored avatar version of the first contact with the key; 0 when none, NULL or not above 0.
[[nodiscard]] core::Result<std::uint64_t> peer_avatar_version_by_public_key(
    Storage& storage, std::string_view public_key);

// The ids of the direct chats that have the contact as a member.
[[nodiscard]] core::Result<std::vector<std::string>> direct_chat_id_for_contact_id(
    Storage& storage, std::string_view contact_id);
[[nodiscard]] core::Result<std::optional<std::string>> direct_chat_id_by_contact(
    Storage& storage, std::string_view contact_id);

}  // namespace halvo::storage
