// The own avatar (one sealed JPEG in the identity row, with a content version that every set
// and every clear raises) and the versions of contacts' avatars. Storing a received avatar is
// store_peer_avatar in contacts.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

struct MyAvatarState {
  std::string sha256_b64;  // empty when cleared
  core::Bytes jpeg;        // empty when cleared
  std::uint64_t content_version = 0;
  bool cleared = true;
};

struct VerifiedContactAvatar {
  std::string contact_id;
  std::string public_key;
  std::uint64_t content_version = 0;
  std::optional<std::string> sha256;
};

// Normalises the picture (normalize_avatar_jpeg), stores it sealed and returns the raised
// content version.
[[nodiscard]] core::Result<std::uint64_t> set_my_avatar(Storage& storage,
                                                        core::ByteView storage_key,
                                                        core::ByteView image);
// Removes the own avatar and raises the version (also when there was none).
[[nodiscard]] core::Result<std::uint64_t> clear_my_avatar(Storage& storage);
// Raises the own avatar version by one and returns it.
[[nodiscard]] core::Result<std::uint64_t> bump_my_avatar_version(Storage& storage);
// The own JPEG, or none.
[[nodiscard]] core::Result<std::optional<core::Bytes>> get_my_avatar(Storage& storage,
                                                                     core::ByteView storage_key);
[[nodiscard]] core::Result<MyAvatarState> my_avatar_state(Storage& storage,
                                                          core::ByteView storage_key);

// The stored version and digest of a contact's avatar; Internal for an unknown id.
[[nodiscard]] core::Result<std::pair<std::uint64_t, std::optional<std::string>>>
peer_avatar_version_by_contact_id(Storage& storage, std::string_view contact_id);
// The first verified contact with the peer id, or none.
[[nodiscard]] core::Result<std::optional<VerifiedContactAvatar>> verified_contact_avatar_by_peer(
    Storage& storage, std::string_view peer_id);
// A verified contact's removal of its avatar, applied only when the version is newer; true when
// a row changed.
[[nodiscard]] core::Result<bool> clear_peer_avatar(
    Storage& storage, std::string_view public_key, std::uint64_t content_version,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
