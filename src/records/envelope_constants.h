// Fixed texts of the message envelope: protocol and suite texts, and the four key-derivation
// labels. Every peer must use exactly these bytes; changing one breaks every stored and
// in-flight envelope, so they live here once, shared by the sealing and opening code.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvo::records {

inline constexpr std::string_view kEnvelopeProtocolVersion = "halvo-p2pmsg/1.3";
inline constexpr std::int64_t kEnvelopeVersionV2 = 2;
inline constexpr std::int64_t kEnvelopeVersionV1 = 1;
inline constexpr std::string_view kCryptoSuiteV2 =
    "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
inline constexpr std::string_view kCryptoSuiteV1 = "x25519+hkdf+chacha20poly1305+ed25519-v1";
inline constexpr std::string_view kDirectMessageEnvelopeType = "direct_message_envelope";

// HKDF-SHA256 labels. Version 2: salt = prefix || recipient key text, info = label.
// Version 1: salt = prefix || lower key text || ":" || higher key text, info = label.
inline constexpr std::string_view kEnvelopeV2SaltPrefix = "halvo-ephemeral-salt-v2:";
inline constexpr std::string_view kEnvelopeV2InfoLabel = "halvo-envelope-key-v2";
inline constexpr std::string_view kEnvelopeV1SaltPrefix = "halvo-static-dh-salt-v1:";
inline constexpr std::string_view kEnvelopeV1InfoLabel = "halvo-static-mk-v1";

static_assert(kEnvelopeV2SaltPrefix.size() == 24);
static_assert(kEnvelopeV2InfoLabel.size() == 21);
static_assert(kEnvelopeV1SaltPrefix.size() == 24);
static_assert(kEnvelopeV1InfoLabel.size() == 18);

inline constexpr std::size_t kMessageKeySize = 32;

}  // namespace halvo::records
