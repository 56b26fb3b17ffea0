// The access bundle: a small JSON document that hands one user's way into the network to
// another (private bridge nodes, optionally a signed official catalogue and an opaque payload),
// optionally signed by an issuer's libp2p identity key. Its JSON forms, the bytes the issuer
// signs, and the admission checks a bundle passes before anything uses it.
//
// The readers follow the rules of bootstrap_node_record.h (object or positional array, unknown
// members skipped, duplicate and missing members refused). An absent optional member is left
// out when written, never written as null. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "records/bootstrap_catalog.h"

namespace halvo::records {

inline constexpr std::uint32_t kAccessBundleVersion = 1;
inline constexpr std::string_view kAccessBundleNetwork = "halvo-main";
// The largest bundle text handed to the reader, for files and pasted text alike.
inline constexpr std::size_t kMaxAccessBundleBytes = 524288;
// The most private bridges one bundle may carry. The store keeps at most 48 bridges, so a
// bundle beyond this is refused whole instead of being walked bridge by bridge.
inline constexpr std::size_t kMaxAccessBundleBridges = 128;

struct PrivateBridgeDescriptor {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  std::string expires_at;
  std::optional<std::vector<std::string>> transport_capabilities;
  std::optional<std::string> trust_label;
  std::optional<std::string> notes;

  static const codec::RecordTable<PrivateBridgeDescriptor>& codec_table();

  // Compact JSON: the form inside the signed bytes and the stored descriptor text.
  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] std::string serialize_pretty() const;

  friend bool operator==(const PrivateBridgeDescriptor&, const PrivateBridgeDescriptor&) = default;
};

struct HalvoAccessBundleV1 {
  std::uint32_t hlb_version = 0;
  std::string network_id;
  std::string bundle_expires_at;
  std::optional<std::string> issuer_libp2p_public_key_b64;
  std::optional<std::string> issuer_signature_b64;
  std::optional<SignedCatalog> signed_official_catalog;
  std::vector<PrivateBridgeDescriptor> private_bridges;
  std::optional<std::string> encrypted_payload_b64;
  std::optional<std::string> local_comment;  // the holder's own note, never signed

  static const codec::RecordTable<HalvoAccessBundleV1>& codec_table();

  // Two spaces per level: the exported file.
  [[nodiscard]] std::string serialize_pretty() const;
  // A whole JSON document (only whitespace may follow the record).
  [[nodiscard]] static codec::CodecResult<HalvoAccessBundleV1> deserialize(std::string_view text);

  friend bool operator==(const HalvoAccessBundleV1&, const HalvoAccessBundleV1&) = default;
};

// "halvo-access-bundle-v1" NUL, the version as 4 bytes big-endian, the network id NUL, the
// expiry NUL, 0x01 and the compact signed catalogue or 0x00 alone, 0xFE and the compact array
// of bridges sorted by peer id (bytes compared unsigned, stable), then 0xFD and the payload
// when there is one. The comment and the issuer members are not covered.
[[nodiscard]] core::Bytes access_bundle_signing_bytes(const HalvoAccessBundleV1& bundle);

// The text read as a bundle of version 1 for "halvo-main" whose expiry reads as RFC 3339 and
// which carries at most kMaxAccessBundleBridges bridges; InvalidAccessBundle otherwise. The
// size limit is the caller's (kMaxAccessBundleBytes), checked before reading.
[[nodiscard]] core::Result<HalvoAccessBundleV1> parse_access_bundle(std::string_view text);

// An unsigned bundle (neither issuer member) passes; one with only one of the two is
// InvalidAccessBundle; a key that does not decode, a signature that does not decode or does not
// verify over the signed bytes is InvalidSignature.
[[nodiscard]] core::Result<void> verify_access_bundle_signature(const HalvoAccessBundleV1& bundle);

// The first 16 lowercase hex digits of SHA-256 over the decoded issuer key; absent without a
// key or when it is not standard base64.
[[nodiscard]] std::optional<std::string> access_bundle_issuer_fingerprint(
    const HalvoAccessBundleV1& bundle);

// Whether the bundle has expired at `now` (its expiry at or before now; an unreadable expiry
// counts as expired).
[[nodiscard]] bool access_bundle_expired(const HalvoAccessBundleV1& bundle,
                                         std::chrono::system_clock::time_point now);

}  // namespace halvo::records
