// The checks a helper-node record must pass before it may enter the store, and the header and
// sender-signature check of a received catalogue. Pure functions of the values and `now`.
//
// A record counts as signed only once its signature has been verified against its own key;
// a signature without a key (or a key without a signature) is not checked and the record is
// treated as unsigned. The same holds for a catalogue's sender members.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "address/peer_id.h"
#include "core/app_error.h"
#include "records/bootstrap_catalog.h"

namespace halvo::records {

// Why an incoming record was refused; the value's position is its code.
enum class BootstrapRecordRejection : std::uint8_t {
  WrongRecordType,
  UnsupportedRecordVersion,
  MissingPeerId,
  InvalidPeerId,
  TooManyMultiaddrs,
  TooManyTurnEndpoints,
  EmptyMultiaddrs,
  InvalidMultiaddr,
  TooManyCapabilities,
  InvalidCapability,
  InvalidTurnUrl,
  PeerIdMismatch,
  Expired,
  InvalidExpiresAt,
  InvalidSignature,
  InvalidPassportReference,
};

// "wrong_record_type", "unsupported_record_version", ... the texts merges report.
[[nodiscard]] std::string_view rejection_text(BootstrapRecordRejection rejection) noexcept;

inline constexpr std::size_t kMaxRecordMultiaddrs = 8;
inline constexpr std::size_t kMaxRecordTurnEndpoints = 4;
inline constexpr std::size_t kMaxRecordCapabilities = 16;
inline constexpr std::size_t kMaxTurnUrls = 4;

// 1 to 64 bytes of a-z, 0-9, "_" and "-".
[[nodiscard]] bool is_valid_capability_name(std::string_view name) noexcept;
// "turn:" or "turns:" (any case), at most 256 bytes, no white space, and a transport parameter
// ("?transport=udp", "&transport=tcp", ...).
[[nodiscard]] bool is_valid_turn_url(std::string_view url);
// Kind "external_json", an https address of 9 to 512 bytes, a 64-digit hex digest, a cache time
// of 300 to 604800 s, and an expiry after now and not after the record's.
[[nodiscard]] bool check_passport_reference(const PassportReferenceV2& reference,
                                            std::string_view record_expires_at,
                                            std::chrono::system_clock::time_point now);

// Every check in its fixed order; the first failure is the result. On success the record's
// parsed peer id.
[[nodiscard]] std::expected<address::PeerId, BootstrapRecordRejection>
validate_bootstrap_node_record(const BootstrapNodeRecord& record,
                               std::chrono::system_clock::time_point now);

// The catalogue's header (type "halvo_bootstrap_catalog", version 1; else
// InvalidBootstrapCatalog) and, when both sender members are present, the sender's key: its
// peer id must be the catalogue's source peer and its signature must verify over the catalogue
// signing bytes (else InvalidSignature).
[[nodiscard]] core::Result<void> verify_signed_catalog(const SignedCatalog& signed_catalog);

}  // namespace halvo::records
