// Read-side lookups between the ways a remote party is named (contact id, public key, peer id,
// direct chat id), and the test that a signed request comes from a verified contact. Only the
// exact trust status 'verified' counts as verified. None of them writes or opens a transaction.
//
// Storage failures are Internal with SQLite's text, except where a function says it swallows
// them. A `known_multiaddrs` text that is not a JSON array of strings reads as an empty list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

struct PeerIdentity {
  std::string peer_id;
  std::string public_key;
  std::string trust_status;

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

struct ContactAddrs {
  std::string id;
  std::string peer_id;
  std::vector<std::string> known_multiaddrs;

  friend bool operator==(const ContactAddrs&, const ContactAddrs&) = default;
};

struct VerifiedContactRoutes {
  std::string peer_id;
  std::vector<std::string> dial_addrs;

  friend bool operator==(const VerifiedContactRoutes&, const VerifiedContactRoutes&) = default;
};

struct VerifiedContactKey {
  std::string id;
  std::string peer_id;
  std::string public_key;

  friend bool operator==(const VerifiedContactKey&, const VerifiedContactKey&) = default;
};

// The texts of a JSON array of strings; empty for anything else.
[[nodiscard]] std::vector<std::string> known_multiaddrs_list(std::string_view json);

// The member key of a direct chat; none for no such chat, a group chat or no member.
[[nodiscard]] core::Result<std::optional<std::string>> direct_chat_peer_public_key(
    Storage& storage, std::string_view chat_id);

// Where a call offer in the direct chat goes: the contact's identity, with the peer id of the
// chat's preferred device when that is an active device of the account. ChatNotFound when the
// chat is not the direct chat of that key.
[[nodiscard]] core::Result<PeerIdentity> direct_chat_recipient(Storage& storage,
                                                               std::string_view chat_id,
                                                               std::string_view public_key);

[[nodiscard]] core::Result<std::optional<ContactAddrs>> contact_by_public_key(
    Storage& storage, std::string_view public_key);

// The verified contact's peer id with its dial list under the connect policy.
[[nodiscard]] core::Result<std::optional<VerifiedContactRoutes>>
verified_contact_routes_by_public_key(Storage& storage, std::string_view public_key,
                                      const core::Clock& clock = core::SystemClock::instance());

// (contact id, peer id) of the first contact with the key when it is verified.
[[nodiscard]] core::Result<std::optional<std::pair<std::string, std::string>>>
verified_contact_by_public_key(Storage& storage, std::string_view public_key);

// The sender of a signed request: ContactNotFound without a contact; InvalidSignature when the
// peer id is neither the contact's nor an active device of the account (tested first);
// NotVerified when the contact is not verified. The identity carries the given peer id.
[[nodiscard]] core::Result<PeerIdentity> check_verified_sender(Storage& storage,
                                                               std::string_view public_key,
                                                               std::string_view peer_id);

// False also when the database cannot be read.
[[nodiscard]] bool is_verified_public_key(Storage& storage, std::string_view public_key);

// The contacts with the key in one read: the peer id of the first (as contact_by_public_key
// finds it; none without a contact) and whether any is verified (is_verified_public_key).
struct KeyStanding {
  std::optional<std::string> first_peer_id;
  bool verified = false;
};
[[nodiscard]] core::Result<KeyStanding> key_standing(Storage& storage, std::string_view public_key);

// The decrypted name; none also on a storage or decryption failure.
[[nodiscard]] std::optional<std::string> contact_display_name_by_public_key(
    Storage& storage, core::ByteView storage_key, std::string_view public_key);

struct SenderDirectChat {
  std::string chat_id;
  PeerIdentity sender;

  friend bool operator==(const SenderDirectChat&, const SenderDirectChat&) = default;
};

// The direct chat in which a verified sender's call is logged, created when the contact has
// none. ContactNotFound without a contact; the errors of check_verified_sender.
[[nodiscard]] core::Result<SenderDirectChat> direct_chat_for_verified_sender(
    Storage& storage, core::ByteView storage_key, std::string_view public_key,
    std::string_view peer_id, const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<std::vector<ContactAddrs>> list_verified_contact_routes(
    Storage& storage);
// Every accepted contact (verified or not; no pending request, no blocked contact) with its
// stored addresses: the verified ones first, then the most recently seen.
[[nodiscard]] core::Result<std::vector<ContactAddrs>> list_accepted_contact_routes(
    Storage& storage);
[[nodiscard]] core::Result<std::vector<VerifiedContactKey>> list_verified_contact_keys(
    Storage& storage);

}  // namespace halvo::storage
