// Read receipts: the signed notice that a reader has read a contact's messages
// ("/halvo/read-receipt/1.0.0", CBOR, also carried in realtime-bridge payloads), and the answer.
//
// Readers take the CBOR map form only (definite or indefinite), skip unknown keys, refuse
// duplicates and report the first missing member in declaration order. The response's reason is
// left out when absent and reads absent from a missing key, null or undefined.
//
// Signing bytes: "halvo-read-receipt/1" and a zero byte; the message ids sorted bytewise, each
// followed by a zero byte; the public key text and a zero byte; the created_at text. The zero
// byte is the only separator, so an id, key or time holding a zero byte could move the field
// boundaries (one id "a\0b" would sign like the two ids "a" and "b"); such members are refused
// when signing and when checking.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "crypto/signature.h"

namespace halvo::records {

inline constexpr std::string_view kReadReceiptProtocol = "/halvo/read-receipt/1.0.0";
inline constexpr std::string_view kReadReceiptDomain = "halvo-read-receipt/1";
inline constexpr std::string_view kReadReceiptAck = "ack";
inline constexpr std::string_view kReadReceiptRejected = "rejected";

// Reasons of a rejection.
inline constexpr std::string_view kReceiptReasonUnsupportedVersion = "unsupported_protocol_version";
inline constexpr std::string_view kReceiptReasonStale = "stale_receipt";
inline constexpr std::string_view kReceiptReasonStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kReceiptReasonUnknownContact = "unknown_contact";
inline constexpr std::string_view kReceiptReasonInvalidPublicKey = "invalid_public_key";
inline constexpr std::string_view kReceiptReasonInvalidSignature = "invalid_signature";

// Accepted window of created_at around now, both bounds inclusive.
inline constexpr std::chrono::seconds kReadReceiptMaxAge{604'800};
inline constexpr std::chrono::seconds kReadReceiptMaxAhead{300};

struct ReadReceiptRequest {
  std::string protocol_version;
  std::vector<std::string> message_ids;
  std::string reader_public_key;
  std::string reader_signature;
  std::string created_at;

  static const codec::RecordTable<ReadReceiptRequest>& codec_table();
  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<ReadReceiptRequest> deserialize_cbor(
      codec::CborReader& reader);
  friend bool operator==(const ReadReceiptRequest&, const ReadReceiptRequest&) = default;
};

struct ReadReceiptResponse {
  std::vector<std::string> message_ids;
  std::string status;
  std::optional<std::string> reason;

  static const codec::RecordTable<ReadReceiptResponse>& codec_table();
  [[nodiscard]] static ReadReceiptResponse ack(std::vector<std::string> message_ids);
  [[nodiscard]] static ReadReceiptResponse rejected(std::string_view reason);
  [[nodiscard]] static ReadReceiptResponse rejected_owned(std::string reason);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<ReadReceiptResponse> deserialize_cbor(
      codec::CborReader& reader);
  friend bool operator==(const ReadReceiptResponse&, const ReadReceiptResponse&) = default;
};

// The signed bytes; the caller's list is not changed. Fails with Internal
// "read receipt member holds a zero byte" (see the file comment).
[[nodiscard]] core::Result<core::Bytes> read_receipt_signing_bytes(
    std::span<const std::string> message_ids, std::string_view reader_public_key,
    std::string_view created_at);

// A signed request for `message_ids` with the identity's key text and `created_at`.
[[nodiscard]] core::Result<ReadReceiptRequest> build_read_receipt_request(
    std::vector<std::string> message_ids, std::string_view public_key_text,
    const crypto::Ed25519KeyPair& identity, std::string created_at);

// The receiver's checks that need no store, in their order: protocol version, then the time
// window around `now`. Returns the rejection reason, or nullopt when both pass.
[[nodiscard]] std::optional<std::string_view> read_receipt_precheck(
    const ReadReceiptRequest& request, std::chrono::system_clock::time_point now);

// The signature checks after the contact lookup, in their order: the key text must be base64
// ("invalid_public_key"), the signature text base64 and the signature valid over the signing
// bytes ("invalid_signature"). Returns the rejection reason, or nullopt.
[[nodiscard]] std::optional<std::string_view> read_receipt_signature_check(
    const ReadReceiptRequest& request);

}  // namespace halvo::records
