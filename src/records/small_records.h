// Small encoding pieces of neighbouring records: the CBOR member `expires_at` of the
// realtime-bridge response Queued, the names of the bridge delivery failure kinds, and the
// indented JSON layout of the encrypted backup file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/value.h"
#include "core/bytes.h"

namespace halvo::records {

// Writes the one map entry "expires_at" (key 0x6a and the ten letters) with the text unchanged
// as a definite-length CBOR text.
void put_queued_expires_at_member(core::Bytes& out, std::string_view expires_at);

// The kinds of realtime-bridge delivery failure, in declaration order.
enum class BridgeDeliveryError : std::uint8_t {
  TargetNotRegistered,
  TargetDisconnected,
  FederationUnavailable,
  Backpressure,
  Timeout,
  SecurityRejected,
  UnsupportedProtocol,
  LanRouteActive,
};

// "TargetNotRegistered", ...: the form used when a response is written out for diagnostics.
[[nodiscard]] std::string_view bridge_delivery_error_debug_name(BridgeDeliveryError e) noexcept;
// "target_not_registered", ...: the reason text on the wire.
[[nodiscard]] std::string_view bridge_delivery_error_wire_text(BridgeDeliveryError e) noexcept;
[[nodiscard]] std::optional<BridgeDeliveryError> bridge_delivery_error_from_wire_text(
    std::string_view text) noexcept;

// The encrypted backup file: its metadata object (texts and numbers, members in their stored
// order) and three texts.
struct BackupFile {
  codec::Value metadata = codec::Value::map();
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

// Indented JSON (two spaces per level, ": " after names, no final newline), members in the order
// metadata, salt, nonce, ciphertext. Fails only with the JSON writer's error (a metadata key that
// is neither text nor integer).
[[nodiscard]] codec::CodecResult<std::string> write_backup_file_json(const BackupFile& file);

}  // namespace halvo::records
