// The records of the profile-card and profile-avatar exchanges between contacts: a signed push
// of one's own card or avatar, a query naming the copy the asker holds, and the one answer to
// either; with the byte strings the pushes are signed over. CBOR only, one record per message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/members.h"
#include "codec/tagged.h"
#include "core/bytes.h"
#include "records/profile_extensions.h"

namespace halvo::records {

inline constexpr std::string_view kProfileCardProtocolVersion = "halvo-p2pmsg/1.3";
inline constexpr std::string_view kProfileAvatarProtocolVersion = "halvo-p2pmsg/1.2";
// A receiver refuses a card whose canonical text is longer, and a picture that decodes longer.
inline constexpr std::size_t kMaxProfileCardTextBytes = 32768;
inline constexpr std::size_t kMaxProfileAvatarJpegBytes = 65536;

// The answer statuses of both exchanges.
inline constexpr std::string_view kProfileStatusOk = "ok";
inline constexpr std::string_view kProfileStatusAck = "ack";
inline constexpr std::string_view kProfileStatusNotModified = "not_modified";
inline constexpr std::string_view kProfileStatusRejected = "rejected";

struct ProfileCardPush {
  std::string protocol_version;
  std::string sender_public_key;
  std::uint64_t content_version = 0;
  std::string sha256;
  ProfileExtensions profile_extensions;
  std::string sender_signature;
  std::string created_at;
  static const codec::RecordTable<ProfileCardPush>& codec_table();
  bool operator==(const ProfileCardPush&) const = default;
};

// A query names the copy the asker holds; the card and the avatar exchange each have their own
// type of it (`Exchange` tells them apart), with the same members.
template <int Exchange>
struct ProfileQuery {
  std::string protocol_version;
  std::string requester_public_key;
  std::uint64_t known_content_version = 0;
  std::optional<std::string> known_sha256;  // left out when absent
  std::string created_at;
  static const codec::RecordTable<ProfileQuery>& codec_table();
  bool operator==(const ProfileQuery&) const = default;
};

using ProfileCardQuery = ProfileQuery<0>;
using ProfileAvatarQuery = ProfileQuery<1>;

// Tagged by "kind": "push", "query".
using ProfileCardRequest = std::variant<ProfileCardPush, ProfileCardQuery>;

struct ProfileCardResponse {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> content_version;
  std::optional<std::string> sha256;
  std::optional<ProfileExtensions> profile_extensions;
  std::optional<std::string> sender_signature;
  std::optional<std::string> created_at;
  static const codec::RecordTable<ProfileCardResponse>& codec_table();
  bool operator==(const ProfileCardResponse&) const = default;

  [[nodiscard]] static ProfileCardResponse ok(const ProfileCardPush& push);
  [[nodiscard]] static ProfileCardResponse simple(std::string_view status);
  [[nodiscard]] static ProfileCardResponse rejected(std::string_view reason);
};

struct ProfileAvatarPush {
  std::string protocol_version;
  std::string sender_public_key;
  std::uint64_t content_version = 0;
  bool avatar_cleared = false;
  std::optional<std::string> sha256;      // absent when cleared
  std::optional<std::string> jpeg_bytes;  // the JPEG in standard base64; absent when cleared
  std::string sender_signature;
  std::string created_at;
  static const codec::RecordTable<ProfileAvatarPush>& codec_table();
  bool operator==(const ProfileAvatarPush&) const = default;
};

using ProfileAvatarRequest = std::variant<ProfileAvatarPush, ProfileAvatarQuery>;

struct ProfileAvatarResponse {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> content_version;
  std::optional<bool> avatar_cleared;
  std::optional<std::string> sha256;
  std::optional<std::string> jpeg_bytes;
  std::optional<std::string> sender_signature;
  std::optional<std::string> created_at;
  static const codec::RecordTable<ProfileAvatarResponse>& codec_table();
  bool operator==(const ProfileAvatarResponse&) const = default;

  [[nodiscard]] static ProfileAvatarResponse ok(const ProfileAvatarPush& push);
  [[nodiscard]] static ProfileAvatarResponse simple(std::string_view status);
  [[nodiscard]] static ProfileAvatarResponse rejected(std::string_view reason);
};

[[nodiscard]] core::Bytes encode_profile_card_request(const ProfileCardRequest& request);
[[nodiscard]] codec::CodecResult<ProfileCardRequest> decode_profile_card_request(
    core::ByteView bytes);
[[nodiscard]] core::Bytes encode_profile_card_response(const ProfileCardResponse& response);
[[nodiscard]] codec::CodecResult<ProfileCardResponse> decode_profile_card_response(
    core::ByteView bytes);
[[nodiscard]] core::Bytes encode_profile_avatar_request(const ProfileAvatarRequest& request);
[[nodiscard]] codec::CodecResult<ProfileAvatarRequest> decode_profile_avatar_request(
    core::ByteView bytes);
[[nodiscard]] core::Bytes encode_profile_avatar_response(const ProfileAvatarResponse& response);
[[nodiscard]] codec::CodecResult<ProfileAvatarResponse> decode_profile_avatar_response(
    core::ByteView bytes);

// The bytes a card push is signed over: the domain text, then, each after one 0x00, the key
// text, the decimal version, the digest text, the decimal length of the card text and the card
// text itself.
[[nodiscard]] core::Bytes profile_card_push_signing_payload(std::string_view sender_public_key,
                                                            std::uint64_t content_version,
                                                            std::string_view sha256,
                                                            std::string_view card_json);
// The bytes an avatar push is signed over: the domain text, then, each after one 0x00, the key
// text, the decimal version, one byte 0x01 or 0x00 for cleared, the digest text (empty when
// none), the decimal length of the picture and the picture's bytes.
[[nodiscard]] core::Bytes profile_avatar_push_signing_payload(std::string_view sender_public_key,
                                                              std::uint64_t content_version,
                                                              bool avatar_cleared,
                                                              std::string_view sha256,
                                                              core::ByteView jpeg);

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::ProfileCardRequest> {
  static constexpr std::string_view type_name = "ProfileCardRequest";
  static constexpr std::array<std::string_view, 2> names{"push", "query"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};

template <>
struct halvo::codec::SumTraits<halvo::records::ProfileAvatarRequest> {
  static constexpr std::string_view type_name = "ProfileAvatarRequest";
  static constexpr std::array<std::string_view, 2> names{"push", "query"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
