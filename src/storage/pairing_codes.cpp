/*
 * Builds and reads the text of a pairing code. create_pairing_code puts a random key into a
 * record, writes that as JSON and encodes it behind the prefix; decode_pairing_code takes the same
 * steps backwards and then checks the expiry. Working buffers that hold the key are wiped once
 * they have been used.
 */
#include "storage/pairing_codes.h"

#include "core/base64.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace halvo::storage {

IssuedPairingCode create_pairing_code(std::string_view peer_id, std::vector<std::string> addresses,
                                      std::chrono::system_clock::time_point now) {
  core::Bytes key = crypto::random_bytes(kPairingKeySize);
  IssuedPairingCode issued;
  issued.pairing_id = core::Uuid::random_v4().to_string();
  issued.psk_b64 = core::base64_encode(key);
  crypto::secure_wipe(key);
  // Rounding down before adding drops the fraction: a code made at 12:00:00.9 expires at 12:05:00.
  issued.expires_at = std::chrono::floor<std::chrono::seconds>(now) + kPairingCodeLifetime;

  records::DevicePairingCode record{issued.pairing_id, issued.psk_b64, std::string(peer_id),
                                    std::move(addresses), core::format_rfc3339(issued.expires_at)};
  std::string json = record.to_json();
  issued.code = std::string(kPairingCodePrefix);
  issued.code += core::base64_encode(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // The JSON contains the key text, so it may be wiped only after the encoding above has read it.
  // The caller still receives the key, in psk_b64 and inside code.
  crypto::secure_wipe(json);
  crypto::secure_wipe(record.psk_b64);
  return issued;
}

std::variant<records::DevicePairingCode, std::string_view> decode_pairing_code(
    std::string_view text, std::chrono::system_clock::time_point now) {
  const std::string_view trimmed = core::trim_unicode(text);
  if (!trimmed.starts_with(kPairingCodePrefix)) {
    return kInvalidPairingCode;
  }
  auto bytes = core::base64_decode(trimmed.substr(kPairingCodePrefix.size()));
  if (!bytes) {
    return kInvalidPairingCode;
  }
  auto record = records::DevicePairingCode::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Wiped before the record is tested, so the refusal path leaves no decoded text behind either.
  crypto::secure_wipe(*bytes);
  if (!record) {
    return kInvalidPairingCode;
  }
  const auto expires = core::parse_rfc3339(record->expires_at);
  if (!expires) {
    return kInvalidPairingCode;
  }
  // With an expiry of 12:05:00 a code still reads at 12:07:59 and is refused from 12:08:00 on.
  if (now >= *expires + kPairingCodeClockGrace) {
    return kPairingCodeExpired;
  }
  return std::move(*record);
}

}  // namespace halvo::storage
