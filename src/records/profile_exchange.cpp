/*
 * Describes the card and avatar messages to the codec, builds the answers, and lays out the bytes
 * that pushes are signed over. Requests are variants that carry a tag, answers are plain records,
 * and both go through the same CBOR templates. An ok answer is filled from a push, so the asker
 * receives the signature that came with that push. The signing payloads take loose values instead
 * of a record, and the caller must pass the card text or the decoded picture itself.
 */
#include "records/profile_exchange.h"

#include <string>

#include "codec/codec.h"
#include "core/bytes.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

const RecordTable<ProfileCardPush>& ProfileCardPush::codec_table() {
  using R = ProfileCardPush;
  // The card and avatar pushes share the short name "Push"; the last string is what tells the two
  // tables apart.
  static const RecordTable<R> table{
      "Push",
      {field<&R::protocol_version>("protocol_version"),
       field<&R::sender_public_key>("sender_public_key"),
       field<&R::content_version>("content_version"), field<&R::sha256>("sha256"),
       field<&R::profile_extensions>("profile_extensions"),
       field<&R::sender_signature>("sender_signature"), field<&R::created_at>("created_at")},
      "struct variant ProfileCardRequest::Push"};
  return table;
}

namespace {

// The zero byte goes before the item, so a payload starts with its bare domain text and has no
// zero byte added after its last item.
void append_item(core::Bytes& out, std::string_view text) {
  out.push_back(0);
  core::append_text(out, text);
}

}  // namespace

template <int Exchange>
const RecordTable<ProfileQuery<Exchange>>& ProfileQuery<Exchange>::codec_table() {
  using Q = ProfileQuery<Exchange>;
  // Each value of Exchange gets its own static table, differing just in the closing text.
  // known_sha256 is marked kOmit alone, while the optional members of the answers also carry
  // kDefault.
  static const RecordTable<Q> table{
      "Query",
      {field<&Q::protocol_version>("protocol_version"),
       field<&Q::requester_public_key>("requester_public_key"),
       field<&Q::known_content_version>("known_content_version"),
       field<&Q::known_sha256>("known_sha256", kOmit), field<&Q::created_at>("created_at")},
      Exchange == 0 ? "struct variant ProfileCardRequest::Query"
                    : "struct variant ProfileAvatarRequest::Query"};
  return table;
}

// The body of codec_table is in this source file, so other sources link against these two
// instantiations. Another value of Exchange would need its own line here, and its own text above,
// where anything but 0 takes the avatar wording.
template struct ProfileQuery<0>;
template struct ProfileQuery<1>;

const RecordTable<ProfileCardResponse>& ProfileCardResponse::codec_table() {
  using R = ProfileCardResponse;
  static const RecordTable<R> table{
      "ProfileCardResponse",
      {field<&R::status>("status"), field<&R::reason>("reason", kOmit | kDefault),
       field<&R::content_version>("content_version", kOmit | kDefault),
       field<&R::sha256>("sha256", kOmit | kDefault),
       field<&R::profile_extensions>("profile_extensions", kOmit | kDefault),
       field<&R::sender_signature>("sender_signature", kOmit | kDefault),
       field<&R::created_at>("created_at", kOmit | kDefault)}};
  return table;
}

// Copies the version, digest, card, signature and time unchanged, since the signature belongs to
// exactly those values. The answer has no member for the sender's public key or the protocol
// version, so the asker must already know the key.
ProfileCardResponse ProfileCardResponse::ok(const ProfileCardPush& push) {
  ProfileCardResponse r;
  r.status = std::string(kProfileStatusOk);
  r.content_version = push.content_version;
  r.sha256 = push.sha256;
  r.profile_extensions = push.profile_extensions;
  r.sender_signature = push.sender_signature;
  r.created_at = push.created_at;
  return r;
}

// For answers that consist of a status alone. The text is taken as given and not compared with the
// known statuses.
ProfileCardResponse ProfileCardResponse::simple(std::string_view status) {
  ProfileCardResponse r;
  r.status = std::string(status);
  return r;
}

ProfileCardResponse ProfileCardResponse::rejected(std::string_view reason) {
  ProfileCardResponse r = simple(kProfileStatusRejected);
  r.reason = std::string(reason);
  return r;
}

const RecordTable<ProfileAvatarPush>& ProfileAvatarPush::codec_table() {
  using R = ProfileAvatarPush;
  // avatar_cleared is a plain member, while the digest and the picture are optional because a
  // cleared avatar has neither.
  static const RecordTable<R> table{
      "Push",
      {field<&R::protocol_version>("protocol_version"),
       field<&R::sender_public_key>("sender_public_key"),
       field<&R::content_version>("content_version"), field<&R::avatar_cleared>("avatar_cleared"),
       field<&R::sha256>("sha256", kOmit | kDefault),
       field<&R::jpeg_bytes>("jpeg_bytes", kOmit | kDefault),
       field<&R::sender_signature>("sender_signature"), field<&R::created_at>("created_at")},
      "struct variant ProfileAvatarRequest::Push"};
  return table;
}

const RecordTable<ProfileAvatarResponse>& ProfileAvatarResponse::codec_table() {
  using R = ProfileAvatarResponse;
  static const RecordTable<R> table{
      "ProfileAvatarResponse",
      {field<&R::status>("status"), field<&R::reason>("reason", kOmit | kDefault),
       field<&R::content_version>("content_version", kOmit | kDefault),
       field<&R::avatar_cleared>("avatar_cleared", kOmit | kDefault),
       field<&R::sha256>("sha256", kOmit | kDefault),
       field<&R::jpeg_bytes>("jpeg_bytes", kOmit | kDefault),
       field<&R::sender_signature>("sender_signature", kOmit | kDefault),
       field<&R::created_at>("created_at", kOmit | kDefault)}};
  return table;
}

ProfileAvatarResponse ProfileAvatarResponse::ok(const ProfileAvatarPush& push) {
  ProfileAvatarResponse r;
  r.status = std::string(kProfileStatusOk);
  r.content_version = push.content_version;
  // Set even when false, so an ok answer states it outright, whereas the other answers leave it
  // absent.
  r.avatar_cleared = push.avatar_cleared;
  // Optional copied to optional: for a cleared avatar the digest and the picture stay absent in
  // the answer too.
  r.sha256 = push.sha256;
  r.jpeg_bytes = push.jpeg_bytes;
  r.sender_signature = push.sender_signature;
  r.created_at = push.created_at;
  return r;
}

ProfileAvatarResponse ProfileAvatarResponse::simple(std::string_view status) {
  ProfileAvatarResponse r;
  r.status = std::string(status);
  return r;
}

ProfileAvatarResponse ProfileAvatarResponse::rejected(std::string_view reason) {
  ProfileAvatarResponse r = simple(kProfileStatusRejected);
  r.reason = std::string(reason);
  return r;
}

// The variant's alternative selects the "kind" text through SumTraits in the header, whose names
// are listed in the order of the alternatives: push, then query. Reordering one list without the
// other would mislabel messages.
core::Bytes encode_profile_card_request(const ProfileCardRequest& request) {
  return codec::to_cbor(request);
}

codec::CodecResult<ProfileCardRequest> decode_profile_card_request(core::ByteView bytes) {
  return codec::from_cbor<ProfileCardRequest>(bytes);
}

// A plain record with no "kind" tag; the receiver tells answers apart by their status.
core::Bytes encode_profile_card_response(const ProfileCardResponse& response) {
  return codec::to_cbor(response);
}

codec::CodecResult<ProfileCardResponse> decode_profile_card_response(core::ByteView bytes) {
  return codec::from_cbor<ProfileCardResponse>(bytes);
}

core::Bytes encode_profile_avatar_request(const ProfileAvatarRequest& request) {
  return codec::to_cbor(request);
}

codec::CodecResult<ProfileAvatarRequest> decode_profile_avatar_request(core::ByteView bytes) {
  return codec::from_cbor<ProfileAvatarRequest>(bytes);
}

core::Bytes encode_profile_avatar_response(const ProfileAvatarResponse& response) {
  return codec::to_cbor(response);
}

codec::CodecResult<ProfileAvatarResponse> decode_profile_avatar_response(core::ByteView bytes) {
  return codec::from_cbor<ProfileAvatarResponse>(bytes);
}

core::Bytes profile_card_push_signing_payload(std::string_view sender_public_key,
                                              std::uint64_t content_version,
                                              std::string_view sha256, std::string_view card_json) {
  core::Bytes out;
  // The 64 covers the fixed parts: 25 characters of domain text, 5 zero bytes, up to 20 digits of
  // version and the digits of the length. It just spares reallocations; a longer payload would
  // still be built correctly.
  out.reserve(64 + sender_public_key.size() + sha256.size() + card_json.size());
  core::append_text(out, "halvo-profile-card-push/1");
  append_item(out, sender_public_key);
  append_item(out, std::to_string(content_version));
  append_item(out, sha256);
  // The length is in bytes, not characters, and stands before the text so that the extent of the
  // last item is itself signed. A card text of "{}" ends the payload with 00 "2" 00 "{}".
  append_item(out, std::to_string(card_json.size()));
  append_item(out, card_json);
  return out;
}

core::Bytes profile_avatar_push_signing_payload(std::string_view sender_public_key,
                                                std::uint64_t content_version, bool avatar_cleared,
                                                std::string_view sha256, core::ByteView jpeg) {
  core::Bytes out;
  out.reserve(64 + sender_public_key.size() + sha256.size() + jpeg.size());
  core::append_text(out, "halvo-profile-avatar-push/1");
  append_item(out, sender_public_key);
  append_item(out, std::to_string(content_version));
  out.push_back(0);
  // A raw byte, not the digit "0" or "1". As it may be 00 like the separators, the layout depends
  // on position and cannot be split at zero bytes. For a cleared avatar of version 7 with no
  // digest or picture, the bytes after the key are 00 "7" 00 01 00 00 "0" 00.
  out.push_back(avatar_cleared ? 1 : 0);
  append_item(out, sha256);
  append_item(out, std::to_string(jpeg.size()));
  out.push_back(0);
  // These are the picture's own bytes, while ProfileAvatarPush holds base64 text, so the caller
  // decodes first. They may contain zero bytes, which the length before them accounts for.
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

}  // namespace halvo::records
