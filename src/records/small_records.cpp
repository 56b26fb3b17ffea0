/*
 * Encodes three unrelated pieces: one CBOR map entry, the names of delivery failures in both
 * directions, and the backup file as indented JSON. The name functions share two arrays indexed by
 * the enum's numeric value, so the enum and both arrays must keep the same order and length.
 */
#include "records/small_records.h"

#include <array>

#include "codec/cbor_writer.h"
#include "codec/json_writer.h"
#include "core/try.h"

namespace halvo::records {

void put_queued_expires_at_member(core::Bytes& out, std::string_view expires_at) {
  // No map header is written here: the caller opens the map and has to allow for this entry in it.
  codec::CborWriter w(out);
  w.write_text("expires_at");
  w.write_text(expires_at);
}

namespace {

// Position i names the enumerator with value i, for example Timeout at 4. A missing entry would
// still compile and leave an empty name at the end.
constexpr std::array<std::string_view, 8> kDebugNames{"TargetNotRegistered",
                                                      "TargetDisconnected",
                                                      "FederationUnavailable",
                                                      "Backpressure",
                                                      "Timeout",
                                                      "SecurityRejected",
                                                      "UnsupportedProtocol",
                                                      "LanRouteActive"};
constexpr std::array<std::string_view, 8> kWireTexts{"target_not_registered",
                                                     "target_disconnected",
                                                     "federation_unavailable",
                                                     "backpressure",
                                                     "timeout",
                                                     "security_rejected",
                                                     "unsupported_protocol",
                                                     "lan_route_active"};

}  // namespace

std::string_view bridge_delivery_error_debug_name(BridgeDeliveryError e) noexcept {
  // The index is not range-checked, so the value must be a declared enumerator, 0 to 7.
  return kDebugNames[static_cast<std::size_t>(e)];
}

std::string_view bridge_delivery_error_wire_text(BridgeDeliveryError e) noexcept {
  return kWireTexts[static_cast<std::size_t>(e)];
}

std::optional<BridgeDeliveryError> bridge_delivery_error_from_wire_text(
    std::string_view text) noexcept {
  // Exact, case-sensitive match: "timeout" is found at i = 4 and becomes Timeout, while "Timeout"
  // gives nullopt.
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    if (kWireTexts[i] == text) {
      return static_cast<BridgeDeliveryError>(i);
    }
  }
  return std::nullopt;
}

codec::CodecResult<std::string> write_backup_file_json(const BackupFile& file) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Pretty);
  w.begin_object();
  w.key("metadata");
  // An error returns from here at once, and the partly written text is dropped with the local
  // string.
  HALVO_TRY(codec::write_json(file.metadata, w, codec::MapOrder::AsStored));
  w.key("salt");
  w.write_string(file.salt);
  w.key("nonce");
  w.write_string(file.nonce);
  w.key("ciphertext");
  w.write_string(file.ciphertext);
  w.end_object();
  return out;
}

}  // namespace halvo::records
