/*
 * Answers, builds and checks signed card and avatar messages on top of the store. A request enters
 * through a handle_ function, which opens the database and then either passes a push to its check_
 * function or matches a query to its asker and answers it with a signed push or "not modified".
 * The answer to one's own query is reshaped into a push by a verify_ function and takes the same
 * check_ path. No state is kept between calls except what the store holds. Builders and checks
 * must give the signing-payload functions the same values, or signatures stop matching.
 */
#include "storage/profile_exchange.h"

#include <algorithm>

#include "codec/json_writer.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/avatar_image.h"
#include "storage/contact_lookup.h"
#include "storage/contacts.h"

namespace halvo::storage {
namespace {

using records::ProfileAvatarResponse;
using records::ProfileCardResponse;

// The digest in the text form that cards carry and that stored avatars are recorded under. Card
// digests are compared as text, so a change of encoding here would make every incoming card fail
// with "sha256_mismatch".
std::string digest_text(core::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return core::base64_encode(core::ByteView(digest.data(), digest.size()));
}

std::string now_text(const core::Clock& clock) {
  return core::format_rfc3339(clock.wall_now());
}

// The sender's key and signature decoded and checked over `payload`; the reason code of the
// first failure.
std::optional<std::string_view> signature_refusal(std::string_view public_key,
                                                  std::string_view signature,
                                                  core::ByteView payload) {
  // The key is decoded first, so a push with both a bad key and a bad signature is reported as
  // "invalid_public_key". An undecodable signature and one that does not match share a code. The
  // codes are string literals, so the returned views stay valid after the call.
  auto key = crypto::decode_base64_std(public_key);
  if (!key) {
    return "invalid_public_key";
  }
  auto sig = crypto::decode_base64_std(signature);
  if (!sig || !crypto::verify_ed25519_signature(*key, payload, *sig)) {
    return "invalid_signature";
  }
  return std::nullopt;
}

// The change is left empty, so a refusal can't be mistaken for a stored update. `cause` goes into
// the answer beside the response, not into the response itself.
template <class Response>
ProfileAnswer<Response> refuse(std::string_view reason, std::string cause = {}) {
  return {Response::rejected(reason), std::nullopt, std::move(cause)};
}

// The asker of a query: a contact with that key whose own peer, or an active device of whose
// account, sent it. The refusal when it is none, or not verified (code `not_verified_reason`,
// cause "asker_not_verified").
template <class Response>
std::optional<ProfileAnswer<Response>> asker_refusal(Storage& db, std::string_view public_key,
                                                     std::string_view remote_peer,
                                                     std::string_view not_verified_reason) {
  // An empty result means the asker may be answered. Any error other than NotVerified, a failed
  // lookup included, ends as "unknown_contact" with no cause.
  auto sender = check_verified_sender(db, public_key, remote_peer);
  if (sender) {
    return std::nullopt;
  }
  if (sender.error().kind() == core::AppErrorKind::NotVerified) {
    return refuse<Response>(not_verified_reason, "asker_not_verified");
  }
  return refuse<Response>("unknown_contact");
}

// Without an argument this is an acknowledgement that changed nothing, as for a stale push. With
// one, the caller learns which contact's copy is new, while the peer gets the same "ack" either
// way.
template <class Response>
ProfileAnswer<Response> acknowledged(std::optional<PeerProfileChanged> changed = std::nullopt) {
  return {Response::simple(records::kProfileStatusAck), std::move(changed)};
}

}  // namespace

std::string peer_profile_changed_json(const PeerProfileChanged& change) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  writer.key("contact_id");
  writer.write_string(change.contact_id);
  writer.key("public_key");
  writer.write_string(change.public_key);
  writer.end_object();
  return out;
}

// Sender and receiver both derive the signed text here. Because fields are trimmed, a value sent
// as " Ann " and one sent as "Ann" give the same bytes and so the same digest and signature
// payload.
core::Result<std::string> canonical_profile_card_json(const records::ProfileExtensions& card) {
  HALVO_TRY_ASSIGN(auto normalised, normalize_profile_extensions(card));
  return records::profile_extensions_json(normalised);
}

core::Result<records::ProfileCardPush> build_signed_profile_card_push(const ProfileSigner& signer,
                                                                      const OwnProfileCard& view,
                                                                      const core::Clock& clock) {
  // The text is derived again from the view, while the digest is taken from it as given. The
  // view's sha256 must therefore be the digest of this same text, or the receiver answers
  // "sha256_mismatch".
  HALVO_TRY_ASSIGN(auto text, canonical_profile_card_json(view.profile_extensions));
  records::ProfileCardPush push;
  push.protocol_version = std::string(records::kProfileCardProtocolVersion);
  push.sender_public_key = signer.public_key;
  push.content_version = view.content_version;
  push.sha256 = view.sha256;
  push.profile_extensions = view.profile_extensions;
  // The signature covers the key, version, digest and canonical text. `created_at` is not among
  // them and the check does not read it. `signing_key` is dereferenced without a test, so callers
  // must pass an unlocked signer.
  push.sender_signature = crypto::sign_text_ed25519(
      *signer.signing_key, records::profile_card_push_signing_payload(
                               signer.public_key, view.content_version, view.sha256, text));
  push.created_at = now_text(clock);
  return push;
}

namespace {

// Both queries have the same fields, so one template fills them. No signature is set, which is why
// the handlers tie the asker's key to the sending peer instead.
template <class Query>
Query build_query(std::string_view version, const ProfileSigner& signer,
                  std::uint64_t known_version, std::optional<std::string> known_sha256,
                  const core::Clock& clock) {
  Query query;
  query.protocol_version = std::string(version);
  query.requester_public_key = signer.public_key;
  query.known_content_version = known_version;
  query.known_sha256 = std::move(known_sha256);
  query.created_at = now_text(clock);
  return query;
}

}  // namespace

records::ProfileCardQuery build_profile_card_query(const ProfileSigner& signer,
                                                   std::uint64_t known_version,
                                                   std::optional<std::string> known_sha256,
                                                   const core::Clock& clock) {
  return build_query<records::ProfileCardQuery>(records::kProfileCardProtocolVersion, signer,
                                                known_version, std::move(known_sha256), clock);
}

records::ProfileAvatarPush build_profile_avatar_push(const ProfileSigner& signer,
                                                     const MyAvatarState& state,
                                                     const core::Clock& clock) {
  records::ProfileAvatarPush push;
  push.protocol_version = std::string(records::kProfileAvatarProtocolVersion);
  push.sender_public_key = signer.public_key;
  push.content_version = state.content_version;
  push.avatar_cleared = state.cleared;
  // For a cleared avatar the digest and picture fields stay absent, and the payload below gets an
  // empty picture to match what the check rebuilds.
  if (!state.cleared) {
    push.sha256 = state.sha256_b64;
    push.jpeg_bytes = core::base64_encode(state.jpeg);
  }
  // The raw picture bytes are signed, not their base64 text. The check therefore has to decode the
  // picture before it can verify the signature.
  push.sender_signature = crypto::sign_text_ed25519(
      *signer.signing_key, records::profile_avatar_push_signing_payload(
                               signer.public_key, state.content_version, state.cleared,
                               state.sha256_b64, state.cleared ? core::ByteView{} : state.jpeg));
  push.created_at = now_text(clock);
  return push;
}

records::ProfileAvatarQuery build_profile_avatar_query(const ProfileSigner& signer,
                                                       std::uint64_t known_version,
                                                       std::optional<std::string> known_sha256,
                                                       const core::Clock& clock) {
  return build_query<records::ProfileAvatarQuery>(records::kProfileAvatarProtocolVersion, signer,
                                                  known_version, std::move(known_sha256), clock);
}

ProfileCardAnswer check_profile_card_push(Storage& storage, core::ByteView storage_key,
                                          const records::ProfileCardPush& push,
                                          const core::Clock& clock) {
  using R = ProfileCardResponse;
  // The tests run in a fixed order and the first failure names the reason. Nothing is written
  // until the signature has been verified.
  if (push.protocol_version != records::kProfileCardProtocolVersion) {
    return refuse<R>("unsupported_protocol");
  }
  // The contact's id found here is also what the change reports at the end. A failed lookup gets
  // the same answer as a key that no contact has.
  auto contact = query_contact_trust_by_key(storage, push.sender_public_key);
  if (!contact || !*contact) {
    return refuse<R>("unknown_contact");
  }
  // The digest and signature are checked over this normalised text, not over the card as it
  // arrived. A sender that hashes a card before normalising it is refused if normalising alters
  // it.
  auto text = canonical_profile_card_json(push.profile_extensions);
  if (!text) {
    return refuse<R>("invalid_profile_card");
  }
  // The limit applies to the compact JSON in bytes, so it counts escapes, key names and multi-byte
  // characters as well as the field values.
  if (text->size() > records::kMaxProfileCardTextBytes) {
    return refuse<R>("oversize_profile_card");
  }
  if (digest_text(core::as_bytes(*text)) != push.sha256) {
    return refuse<R>("sha256_mismatch");
  }
  const auto payload = records::profile_card_push_signing_payload(
      push.sender_public_key, push.content_version, push.sha256, *text);
  if (auto refusal = signature_refusal(push.sender_public_key, push.sender_signature, payload)) {
    return refuse<R>(*refusal);
  }
  auto stored = peer_profile_version_by_public_key(storage, push.sender_public_key);
  // Only a lower version stops here. An equal one goes on, because the store also takes an equal
  // version with another digest: with version 5 stored, a push of 4 is acknowledged and dropped,
  // while a push of 5 is left to the store's rule. That case is real, since pinning a chat changes
  // which items a contact sees without raising the card's version.
  if (stored && push.content_version < *stored) {
    return acknowledged<R>();
  }
  auto changed =
      store_peer_profile_card(storage, storage_key, push.sender_public_key, push.content_version,
                              push.sha256, push.profile_extensions, clock);
  // The change is reported only when the store says it wrote, so a repeated push of the same card
  // raises no event.
  if (changed && *changed) {
    return acknowledged<R>(PeerProfileChanged{(*contact)->first, push.sender_public_key});
  }
  return acknowledged<R>();
}

// Unlike the card check, this one verifies the signature before the digest, and looks at the
// digest only for a picture that is newer than the stored one.
ProfileAvatarAnswer check_profile_avatar_push(Storage& storage, core::ByteView storage_key,
                                              const records::ProfileAvatarPush& push,
                                              const core::Clock& clock) {
  using R = ProfileAvatarResponse;
  if (push.protocol_version != records::kProfileAvatarProtocolVersion) {
    return refuse<R>("unsupported_protocol");
  }
  auto contact = query_contact_trust_by_key(storage, push.sender_public_key);
  if (!contact || !*contact) {
    return refuse<R>("unknown_contact");
  }
  // Stays empty for a cleared avatar. Picture bytes sent along with the cleared flag are neither
  // decoded, signed over nor stored.
  core::Bytes jpeg;
  if (!push.avatar_cleared) {
    if (!push.jpeg_bytes) {
      return refuse<R>("missing_jpeg");
    }
    // A text far longer than the largest accepted picture is refused before it is decoded.
    if (push.jpeg_bytes->size() > core::base64_encoded_size(records::kMaxProfileAvatarJpegBytes)) {
      return refuse<R>("oversize_jpeg");
    }
    auto decoded = crypto::decode_base64_std(*push.jpeg_bytes);
    if (!decoded) {
      return refuse<R>("invalid_jpeg");
    }
    // The text limit alone is not exact, because base64 works in groups of 3 bytes. With a limit
    // of 100 bytes the padded text has 136 characters, which can hold up to 102 bytes, so the
    // decoded size is tested too.
    if (decoded->size() > records::kMaxProfileAvatarJpegBytes) {
      return refuse<R>("oversize_jpeg");
    }
    jpeg = std::move(*decoded);
  }
  const auto payload = records::profile_avatar_push_signing_payload(
      push.sender_public_key, push.content_version, push.avatar_cleared, push.sha256.value_or(""),
      jpeg);
  if (auto refusal = signature_refusal(push.sender_public_key, push.sender_signature, payload)) {
    return refuse<R>(*refusal);
  }
  auto stored = peer_avatar_version_by_public_key(storage, push.sender_public_key);
  // Here an equal version stops as well, unlike for cards. With version 5 stored, a push of 5 is
  // acknowledged without comparing digests, and only 6 or higher replaces the picture.
  if (stored && *stored >= push.content_version) {
    return acknowledged<R>();
  }
  core::Result<bool> changed = false;
  if (push.avatar_cleared) {
    changed = clear_peer_avatar(storage, push.sender_public_key, push.content_version, clock);
  } else {
    // Tested only now, so an old push without a digest is still acknowledged as stale, and a
    // cleared avatar never needs one.
    if (!push.sha256) {
      return refuse<R>("missing_sha256");
    }
    auto digest = crypto::decode_base64_std(*push.sha256);
    if (!digest) {
      return refuse<R>("invalid_sha256");
    }
    const auto actual = crypto::sha256(jpeg);
    // The digests are compared as bytes, not as text. The size test must come first, because
    // std::equal reads as many bytes from the sent digest as the computed one has.
    if (digest->size() != actual.size() ||
        !std::equal(actual.begin(), actual.end(), digest->begin())) {
      return refuse<R>("sha256_mismatch");
    }
    // What is stored is the normalised picture, with a digest computed anew from it. The digest in
    // the push describes the bytes as sent and would be wrong for the stored ones if normalising
    // changes them.
    auto normalised = normalize_avatar_jpeg(jpeg);
    if (!normalised) {
      return refuse<R>("invalid_avatar_image");
    }
    changed = store_peer_avatar(storage, storage_key, push.sender_public_key, push.content_version,
                                digest_text(*normalised), *normalised, clock);
  }
  if (changed && *changed) {
    return acknowledged<R>(PeerProfileChanged{(*contact)->first, push.sender_public_key});
  }
  return acknowledged<R>();
}

ProfileCardAnswer handle_profile_card_request(const std::filesystem::path& profile_dir,
                                              std::optional<core::ByteView> storage_key,
                                              const ProfileSigner* signer,
                                              std::string_view remote_peer,
                                              const records::ProfileCardRequest& request,
                                              const core::Clock& clock) {
  using R = ProfileCardResponse;
  // The database is opened before the key is looked at, so a locked profile whose database cannot
  // be opened answers "storage_unavailable", not "profile_locked".
  auto db = open_db(profile_dir);
  if (!db) {
    return refuse<R>("storage_unavailable");
  }
  if (!storage_key) {
    return refuse<R>("profile_locked");
  }
  // A push needs the storage key but no signer, so it is handled before the signer is tested.
  // `remote_peer` is not used for it: the push's own signature shows whose it is.
  if (const auto* push = std::get_if<records::ProfileCardPush>(&request)) {
    return check_profile_card_push(*db, *storage_key, *push, clock);
  }
  const auto& query = std::get<records::ProfileCardQuery>(request);
  if (query.protocol_version != records::kProfileCardProtocolVersion) {
    return refuse<R>("unsupported_protocol");
  }
  if (signer == nullptr) {
    return refuse<R>("profile_locked");
  }
  // Tested before the contact lookup, so that asking with one's own key gets its own code instead
  // of "unknown_contact".
  if (query.requester_public_key == signer->public_key) {
    return refuse<R>("self_query");
  }
  if (auto refusal =
          asker_refusal<R>(*db, query.requester_public_key, remote_peer, "storage_error")) {
    return std::move(*refusal);
  }
  // The view depends on the asker, so its card and digest may differ between two contacts at the
  // same version.
  auto view = my_profile_card_for_contact(*db, *storage_key, query.requester_public_key);
  if (!view) {
    return refuse<R>("storage_error", view.error().message());
  }
  // Both the version and the digest must match what the asker holds. If the asker has version 5
  // and its chat was pinned since, the version is still 5 but the digest differs, so the card is
  // sent again. An asker that sends no digest gets the card in any case.
  const bool current = query.known_content_version >= view->content_version && query.known_sha256 &&
                       *query.known_sha256 == view->sha256;
  if (current) {
    return {R::simple(records::kProfileStatusNotModified), std::nullopt};
  }
  auto push = build_signed_profile_card_push(*signer, *view, clock);
  if (!push) {
    return refuse<R>("internal_error");
  }
  return {R::ok(*push), std::nullopt};
}

ProfileAvatarAnswer handle_profile_avatar_request(const std::filesystem::path& profile_dir,
                                                  std::optional<core::ByteView> storage_key,
                                                  const ProfileSigner* signer,
                                                  std::string_view remote_peer,
                                                  const records::ProfileAvatarRequest& request,
                                                  const core::Clock& clock) {
  using R = ProfileAvatarResponse;
  auto db = open_db(profile_dir);
  if (!db) {
    return refuse<R>("storage_unavailable");
  }
  if (!storage_key) {
    return refuse<R>("profile_locked");
  }
  // As for cards, a push is settled before the signer is needed.
  if (const auto* push = std::get_if<records::ProfileAvatarPush>(&request)) {
    return check_profile_avatar_push(*db, *storage_key, *push, clock);
  }
  const auto& query = std::get<records::ProfileAvatarQuery>(request);
  if (query.protocol_version != records::kProfileAvatarProtocolVersion) {
    return refuse<R>("unsupported_protocol");
  }
  if (signer == nullptr) {
    return refuse<R>("profile_locked");
  }
  if (query.requester_public_key == signer->public_key) {
    return refuse<R>("self_query");
  }
  // The picture goes only to a verified contact, as the pushes do.
  if (auto refusal =
          asker_refusal<R>(*db, query.requester_public_key, remote_peer, "unknown_contact")) {
    return std::move(*refusal);
  }
  auto state = my_avatar_state(*db, *storage_key);
  if (!state) {
    return refuse<R>("storage_error", state.error().message());
  }
  // Either test is enough here. An asker at version 4 gets "not modified" while the own avatar is
  // at 4, and also at 5 if the digest it knows is the same. A cleared avatar is judged by version
  // alone, so that the clearing reaches an asker that still names an old picture.
  const bool current =
      state->content_version <= query.known_content_version ||
      (!state->cleared && query.known_sha256 && *query.known_sha256 == state->sha256_b64);
  if (current) {
    return {R::simple(records::kProfileStatusNotModified), std::nullopt};
  }
  return {R::ok(build_profile_avatar_push(*signer, *state, clock)), std::nullopt};
}

std::optional<PeerProfileChanged> verify_profile_card_response(
    Storage& storage, core::ByteView storage_key, std::string_view contact_public_key,
    const records::ProfileCardResponse& response, const core::Clock& clock) {
  // An "ok" without a card has nothing to check. Other missing fields are filled with defaults
  // below and left to the checks.
  if (response.status != records::kProfileStatusOk || !response.profile_extensions) {
    return std::nullopt;
  }
  records::ProfileCardPush push;
  push.protocol_version = std::string(records::kProfileCardProtocolVersion);
  // The key is that of the contact that was asked, not one taken from the answer, so a card signed
  // by anyone else fails the signature check.
  push.sender_public_key = std::string(contact_public_key);
  push.content_version = response.content_version.value_or(0);
  push.sha256 = response.sha256.value_or("");
  push.profile_extensions = *response.profile_extensions;
  push.sender_signature = response.sender_signature.value_or("");
  // Only the change is passed on. The reason for a refusal is dropped, so callers can't tell a
  // refused answer from one that brought nothing new.
  return check_profile_card_push(storage, storage_key, push, clock).changed;
}

std::optional<PeerProfileChanged> verify_profile_avatar_response(
    Storage& storage, core::ByteView storage_key, std::string_view contact_public_key,
    const records::ProfileAvatarResponse& response, const core::Clock& clock) {
  // Unlike for cards, a missing picture is not tested here: the check refuses it as
  // "missing_jpeg", and a cleared avatar rightly has none.
  if (response.status != records::kProfileStatusOk) {
    return std::nullopt;
  }
  records::ProfileAvatarPush push;
  push.protocol_version = std::string(records::kProfileAvatarProtocolVersion);
  push.sender_public_key = std::string(contact_public_key);
  push.content_version = response.content_version.value_or(0);
  push.avatar_cleared = response.avatar_cleared.value_or(false);
  // Digest and picture are passed on as optionals, so that the check can tell an absent one from
  // an empty one.
  push.sha256 = response.sha256;
  push.jpeg_bytes = response.jpeg_bytes;
  push.sender_signature = response.sender_signature.value_or("");
  return check_profile_avatar_push(storage, storage_key, push, clock).changed;
}

}  // namespace halvo::storage
