// Both sides of the profile-card and profile-avatar exchanges between contacts: building the
// signed push of one's own card or avatar and the query for a contact's, answering a contact's
// request, and checking a received card or avatar before it is stored. Every received item is
// checked in full (its version text, its sender, its size, its digest, its signature) before
// the store sees it, and only a verified contact's copy is ever stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/profile_exchange.h"
#include "storage/avatars.h"
#include "storage/db.h"
#include "storage/profile_cards.h"

namespace halvo::storage {

// The unlocked identity that signs the own pushes.
struct ProfileSigner {
  std::string public_key;  // standard base64 text
  const crypto::Ed25519KeyPair* signing_key = nullptr;
};

// A contact whose stored card or avatar changed: the payload of "peer-profile-card-changed"
// and "peer-avatar-changed".
struct PeerProfileChanged {
  std::string contact_id;
  std::string public_key;
  bool operator==(const PeerProfileChanged&) const = default;
};
[[nodiscard]] std::string peer_profile_changed_json(const PeerProfileChanged& change);

template <class Response>
struct ProfileAnswer {
  Response response;
  std::optional<PeerProfileChanged> changed;
  // For the log, what a refusal stands for when its code does not say it: an asker that is a
  // contact but not verified is told "storage_error" (card) or "unknown_contact" (picture), as
  // peers expect, and `cause` is "asker_not_verified"; a store read that failed gives its error
  // text. Empty otherwise.
  std::string cause = {};
};
using ProfileCardAnswer = ProfileAnswer<records::ProfileCardResponse>;
using ProfileAvatarAnswer = ProfileAnswer<records::ProfileAvatarResponse>;

// The bytes a card is hashed and signed over: the card normalised, as compact JSON.
// InvalidProfileExtensions for a card that does not normalise.
[[nodiscard]] core::Result<std::string> canonical_profile_card_json(
    const records::ProfileExtensions& card);

[[nodiscard]] core::Result<records::ProfileCardPush> build_signed_profile_card_push(
    const ProfileSigner& signer, const OwnProfileCard& view, const core::Clock& clock);
[[nodiscard]] records::ProfileCardQuery build_profile_card_query(
    const ProfileSigner& signer, std::uint64_t known_version,
    std::optional<std::string> known_sha256, const core::Clock& clock);
[[nodiscard]] records::ProfileAvatarPush build_profile_avatar_push(const ProfileSigner& signer,
                                                                   const MyAvatarState& state,
                                                                   const core::Clock& clock);
[[nodiscard]] records::ProfileAvatarQuery build_profile_avatar_query(
    const ProfileSigner& signer, std::uint64_t known_version,
    std::optional<std::string> known_sha256, const core::Clock& clock);

// The acceptance of a card: the answer ("ack" or "rejected" with its reason) and the change
// when the stored copy changed.
[[nodiscard]] ProfileCardAnswer check_profile_card_push(Storage& storage,
                                                        core::ByteView storage_key,
                                                        const records::ProfileCardPush& push,
                                                        const core::Clock& clock);
[[nodiscard]] ProfileAvatarAnswer check_profile_avatar_push(Storage& storage,
                                                            core::ByteView storage_key,
                                                            const records::ProfileAvatarPush& push,
                                                            const core::Clock& clock);

// A contact's request, as the node hands it over: `remote_peer` is the peer that sent it; a
// query is answered only to the contact's own peer or an active device of its account. The
// key and signer are absent while the profile is locked.
[[nodiscard]] ProfileCardAnswer handle_profile_card_request(
    const std::filesystem::path& profile_dir, std::optional<core::ByteView> storage_key,
    const ProfileSigner* signer, std::string_view remote_peer,
    const records::ProfileCardRequest& request, const core::Clock& clock);
[[nodiscard]] ProfileAvatarAnswer handle_profile_avatar_request(
    const std::filesystem::path& profile_dir, std::optional<core::ByteView> storage_key,
    const ProfileSigner* signer, std::string_view remote_peer,
    const records::ProfileAvatarRequest& request, const core::Clock& clock);

// The answer to one's own query, checked as a push from the contact that was asked; the change
// when the stored copy changed. Anything but a valid "ok" changes nothing.
[[nodiscard]] std::optional<PeerProfileChanged> verify_profile_card_response(
    Storage& storage, core::ByteView storage_key, std::string_view contact_public_key,
    const records::ProfileCardResponse& response, const core::Clock& clock);
[[nodiscard]] std::optional<PeerProfileChanged> verify_profile_avatar_response(
    Storage& storage, core::ByteView storage_key, std::string_view contact_public_key,
    const records::ProfileAvatarResponse& response, const core::Clock& clock);

}  // namespace halvo::storage
