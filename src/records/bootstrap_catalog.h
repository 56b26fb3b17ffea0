// The signed list of helper nodes that one installation hands to another: exported to and
// imported from files and sent in answer to a catalogue request. Its JSON forms, the exact bytes
// over which the catalogue and a single node record are signed, the sender's signing, and the
// labels that tell where a merged catalogue came from.
//
// A catalogue with both sender members is signed; one lacking either is unsigned. The readers
// check form only (see bootstrap_node_record.h for the rules); verification is
// verify_signed_catalog (catalog_checks.h). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/bytes.h"
#include "crypto/signature.h"
#include "records/bootstrap_node_record.h"

namespace halvo::records {

inline constexpr std::string_view kBootstrapCatalogType = "halvo_bootstrap_catalog";
inline constexpr std::uint32_t kBootstrapCatalogVersion = 1;

struct BootstrapCatalog {
  std::string catalog_type;
  std::uint32_t catalog_version = 0;
  std::string created_at;
  std::string source_peer_id;
  std::optional<std::string> source_fingerprint;
  std::vector<BootstrapNodeRecord> records;

  static const codec::RecordTable<BootstrapCatalog>& codec_table();

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] std::string serialize_pretty() const;

  friend bool operator==(const BootstrapCatalog&, const BootstrapCatalog&) = default;
};

struct SignedCatalog {
  BootstrapCatalog catalog;
  std::optional<std::string> sender_public_key;  // standard base64 of the protobuf key
  std::optional<std::string> sender_signature;   // standard base64 of the Ed25519 signature

  static const codec::RecordTable<SignedCatalog>& codec_table();

  // Compact: what a catalogue reply carries.
  [[nodiscard]] std::string serialize() const;
  // Two spaces per level: what a catalogue file holds.
  [[nodiscard]] std::string serialize_pretty() const;
  // A whole JSON document.
  [[nodiscard]] static codec::CodecResult<SignedCatalog> deserialize(std::string_view text);

  [[nodiscard]] bool is_signed() const noexcept {
    return sender_public_key.has_value() && sender_signature.has_value();
  }

  friend bool operator==(const SignedCatalog&, const SignedCatalog&) = default;
};

// The bytes a node record's signature covers: the peer id, the addresses, the sorted distinct
// capabilities, the retention, the TURN endpoints, the public description and the passport
// reference (each segment tagged and present only when the member is), then the expiry.
// Record type and version, name, creation time, key and algorithm are not covered.
[[nodiscard]] core::Bytes bootstrap_node_record_signing_bytes(const BootstrapNodeRecord& record);

// The bytes the sender's signature covers: type, version, creation time, source peer and each
// record's signing bytes followed by 0xFF. The fingerprint is not covered.
[[nodiscard]] core::Bytes bootstrap_catalog_signing_bytes(const BootstrapCatalog& catalog);

// The catalogue signed with the node's identity key: the protobuf form of the public key and
// the signature, both standard base64 with padding. Ed25519 always signs, so this never fails.
[[nodiscard]] SignedCatalog sign_bootstrap_catalog(BootstrapCatalog catalog,
                                                   const crypto::Ed25519KeyPair& identity);

// Where a catalogue came from; fixes the trust label its records get and the source text.
enum class CatalogTrustSource : std::uint8_t {
  FileImport = 0,
  VerifiedContact = 1,
  UnverifiedPeer = 2,
  BootstrapNode = 3,
  AccessBundle = 4,
  LocalMdns = 5,
};

// "file_import" (any detail ignored), "peer:<id>", "node:<id>", the bundle's own detail, and
// "mdns:<id>"; without a detail "peer", "node", "access_bundle" and "mdns". The detail is
// inserted unchanged.
[[nodiscard]] std::string catalog_source_label(CatalogTrustSource source,
                                               const std::optional<std::string>& detail);

// The trust label the store gets for every record of a catalogue from `source`.
[[nodiscard]] std::string_view catalog_trust_label(CatalogTrustSource source) noexcept;

}  // namespace halvo::records
