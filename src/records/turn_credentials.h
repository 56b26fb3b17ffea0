// TURN credentials: the signed request with which this program asks a helper node for
// short-lived TURN relay credentials, and the helper's answer.
//
// The request proves possession of the account identity key: its signature is Ed25519, by the
// account identity signing key, over the SHA-256 digest of "halvo-turn-credentials/1", a zero
// byte, the public-key text, a zero byte and the timestamp as an unsigned 64-bit big-endian
// number. It travels as compact JSON in the body of an HTTPS request and as a CBOR map of three
// text-keyed entries over "/halvo/turn-credentials/1.0.0".
//
// The answer is read from JSON (HTTPS) and from CBOR (peer to peer) by the same rules: a map or
// object, unknown members skipped, a repeated member refused, `accepted`, `urls` and
// `ttl_seconds` required (the first missing one in that order is reported), the optional texts
// absent when missing or null; `ttl_seconds` is an unsigned integer of at most 32 bits. JSON also
// takes the positional array of all six members. Written as CBOR, absent optionals are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/bytes.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"

namespace halvo::records {

inline constexpr std::string_view kTurnCredentialsDomain = "halvo-turn-credentials/1";

struct TurnCredentialsRequest {
  std::string public_key;  // base64 of the 32-byte account key, exactly as signed
  std::int64_t timestamp_unix_seconds = 0;
  std::string signature;  // base64 of the 64-byte signature

  static const codec::RecordTable<TurnCredentialsRequest>& codec_table();
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<TurnCredentialsRequest> from_cbor(core::ByteView bytes);
  friend bool operator==(const TurnCredentialsRequest&, const TurnCredentialsRequest&) = default;
};

// Members in the order the program uses them; the wire order is the table's: accepted, reason,
// urls, username, credential, ttl_seconds.
struct TurnCredentialsResponse {
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::vector<std::string> urls;
  std::uint32_t ttl_seconds = 0;

  static const codec::RecordTable<TurnCredentialsResponse>& codec_table();
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<TurnCredentialsResponse> from_cbor(core::ByteView bytes);
  // A whole JSON document (only whitespace around the value).
  [[nodiscard]] static codec::CodecResult<TurnCredentialsResponse> from_json(std::string_view text);
  friend bool operator==(const TurnCredentialsResponse&, const TurnCredentialsResponse&) = default;
};

// The digest a request signs.
[[nodiscard]] crypto::Sha256Digest turn_credentials_digest(std::string_view public_key,
                                                           std::int64_t timestamp_unix_seconds);

// A request signed now: the whole Unix seconds of `now` (0 before 1970).
[[nodiscard]] TurnCredentialsRequest sign_turn_credentials_request(
    std::string public_key, const crypto::Ed25519KeyPair& signing_key,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::records
