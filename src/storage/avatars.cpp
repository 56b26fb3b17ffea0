/*
 * Keeps the user's own avatar in the identities row and the record of each peer's avatar in
 * contacts, both with a content version. Changes to the own avatar go through
 * raise_own_avatar_version, so setting, clearing and bumping each move the version on by one.
 * Pictures are stored sealed with the storage key as two parts joined by a colon, and open_joined
 * reverses that on reading. For peers, the stored version decides whether an incoming clear is new
 * enough to apply.
 */
#include "storage/avatars.h"

#include <algorithm>
#include <limits>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/avatar_image.h"
#include "storage/contacts.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

constexpr std::int64_t kMaxStoredVersion = std::numeric_limits<std::int64_t>::max();

// NULL, zero and negative values all read as 0, so the cast to unsigned cannot turn a negative
// number into a huge version.
std::uint64_t version_from(std::optional<std::int64_t> stored) {
  return stored && *stored > 0 ? static_cast<std::uint64_t>(*stored) : 0;
}

// Stored text without a colon cannot be split into its two parts and is reported as a decryption
// failure, like other unreadable data.
core::Result<core::Bytes> open_joined(core::ByteView storage_key, std::string_view sealed) {
  const auto colon = sealed.find(':');
  if (colon == std::string_view::npos) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  return crypto::decrypt_field_parts(storage_key, sealed.substr(0, colon),
                                     sealed.substr(colon + 1));
}

// Raises the own avatar version, with the `set_avatar` assignment, in one statement and reads it
// back.
core::Result<std::uint64_t> raise_own_avatar_version(Storage& storage, std::string_view set_avatar,
                                                     std::initializer_list<SqlParam> params) {
  // set_avatar is pasted into the SQL, so it must be fixed text, either empty or ending in a comma
  // and space; values belong in params.
  const std::string sql = "UPDATE identities SET " + std::string(set_avatar) +
                          "avatar_content_version = avatar_content_version + 1 "
                          "WHERE id = (SELECT id FROM identities LIMIT 1)";
  HALVO_TRY_ASSIGN(auto changed, storage.execute(sql, params));
  if (changed == 0) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  return detail::query_row(storage, "SELECT avatar_content_version FROM identities LIMIT 1", {},
                           [](const Statement& r) -> core::Result<std::uint64_t> {
                             HALVO_TRY_ASSIGN(auto v, r.column_optional_int(0));
                             return version_from(v);
                           });
}

}  // namespace

core::Result<std::uint64_t> set_my_avatar(Storage& storage, core::ByteView storage_key,
                                          core::ByteView image) {
  // Normalising and sealing come before the update, so a refused picture leaves the old one and
  // its version in place.
  HALVO_TRY_ASSIGN(auto jpeg, normalize_avatar_jpeg(image));
  HALVO_TRY_ASSIGN(auto sealed, crypto::encrypt_bytes_joined(storage_key, jpeg));
  // The picture and its version change in one statement, so a peer never takes a new picture
  // for the version of the old one.
  return raise_own_avatar_version(storage, "avatar_jpeg_encrypted = ?1, ", {sealed});
}

// Removing the picture raises the version too, so that a peer can tell the removal from the state
// before it.
core::Result<std::uint64_t> clear_my_avatar(Storage& storage) {
  return raise_own_avatar_version(storage, "avatar_jpeg_encrypted = NULL, ", {});
}

core::Result<std::uint64_t> bump_my_avatar_version(Storage& storage) {
  return raise_own_avatar_version(storage, "", {});
}

core::Result<std::optional<core::Bytes>> get_my_avatar(Storage& storage,
                                                       core::ByteView storage_key) {
  HALVO_TRY_ASSIGN(
      auto sealed,
      detail::query_row(storage, "SELECT avatar_jpeg_encrypted FROM identities LIMIT 1", {},
                        [](const Statement& r) { return r.column_optional_text(0); }));
  if (!sealed || sealed->empty()) {
    return std::optional<core::Bytes>{};
  }
  HALVO_TRY_ASSIGN(auto jpeg, open_joined(storage_key, *sealed));
  return std::optional<core::Bytes>{std::move(jpeg)};
}

core::Result<MyAvatarState> my_avatar_state(Storage& storage, core::ByteView storage_key) {
  using Row = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
  // Version and picture come from one row read; two separate reads could pair a picture with the
  // version of another.
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_row(
          storage, "SELECT avatar_content_version, avatar_jpeg_encrypted FROM identities LIMIT 1",
          {}, [](const Statement& r) -> core::Result<Row> {
            HALVO_TRY_ASSIGN(auto version, r.column_optional_int(0));
            HALVO_TRY_ASSIGN(auto sealed, r.column_optional_text(1));
            return Row{version, std::move(sealed)};
          }));
  MyAvatarState state;
  state.content_version = version_from(row.first);
  if (!row.second) {
    return state;
  }
  HALVO_TRY_ASSIGN(state.jpeg, open_joined(storage_key, *row.second));
  // The digest covers the decrypted JPEG, not the sealed text, which depends on this profile's
  // storage key.
  const auto digest = crypto::sha256(state.jpeg);
  state.sha256_b64 = core::base64_encode(core::ByteView(digest.data(), digest.size()));
  state.cleared = false;
  return state;
}

core::Result<std::pair<std::uint64_t, std::optional<std::string>>>
peer_avatar_version_by_contact_id(Storage& storage, std::string_view contact_id) {
  using Out = std::pair<std::uint64_t, std::optional<std::string>>;
  // No trust filter applies here: the contact is found by id whether verified or not, unlike in
  // verified_contact_avatar_by_peer.
  return detail::query_row(
      storage, "SELECT peer_avatar_content_version, peer_avatar_sha256 FROM contacts WHERE id = ?1",
      {contact_id}, [](const Statement& r) -> core::Result<Out> {
        HALVO_TRY_ASSIGN(auto version, r.column_optional_int(0));
        HALVO_TRY_ASSIGN(auto digest, r.column_optional_text(1));
        return Out{version_from(version), std::move(digest)};
      });
}

core::Result<std::optional<VerifiedContactAvatar>> verified_contact_avatar_by_peer(
    Storage& storage, std::string_view peer_id) {
  return detail::query_optional_row(
      storage,
      "SELECT id, public_key, peer_avatar_content_version, peer_avatar_sha256 FROM contacts "
      "WHERE peer_id = ?1 AND trust_status = 'verified' LIMIT 1",
      {peer_id}, [](const Statement& r) -> core::Result<VerifiedContactAvatar> {
        VerifiedContactAvatar out;
        HALVO_TRY_ASSIGN(out.contact_id, r.column_text(0));
        HALVO_TRY_ASSIGN(out.public_key, r.column_text(1));
        HALVO_TRY_ASSIGN(auto version, r.column_optional_int(2));
        out.content_version = version_from(version);
        HALVO_TRY_ASSIGN(out.sha256, r.column_optional_text(3));
        return out;
      });
}

core::Result<bool> clear_peer_avatar(Storage& storage, std::string_view public_key,
                                     std::uint64_t content_version, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto stored, peer_avatar_version_by_public_key(storage, public_key));
  // An equal version counts as already applied, which makes a repeated clear harmless: with 7
  // stored, 7 or lower returns false, while 8 goes on to the update.
  if (stored >= content_version) {
    return false;
  }
  // SQLite integers are signed 64-bit. Without the cap, a version of 2^63 would be stored as a
  // negative number, version_from would read it back as 0, and older clears would then pass the
  // check above.
  const auto version = static_cast<std::int64_t>(
      std::min<std::uint64_t>(content_version, static_cast<std::uint64_t>(kMaxStoredVersion)));
  const std::string now = core::format_rfc3339(clock.wall_now());
  // Picture, digest and version change together, so the digest of the removed picture never stands
  // beside the new version.
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE contacts SET peer_avatar_jpeg_encrypted = NULL, "
                                   "peer_avatar_content_version = ?1, peer_avatar_sha256 = NULL, "
                                   "peer_avatar_updated_at = ?2, updated_at = ?2 "
                                   "WHERE public_key = ?3 AND trust_status = 'verified'",
                                   {version, now, public_key}));
  // No row matches when the contact is not verified, so false covers that case as well as an old
  // version.
  return changed > 0;
}

}  // namespace halvo::storage
