/*
 * Builds and signs the credentials request and converts the request and its answer between structs
 * and their wire forms through static member tables. Signing clamps the time, hashes the domain,
 * key text and timestamp into a digest, signs that digest and stores the same key text and
 * timestamp beside the signature. A checker can therefore rebuild the digest from the request
 * alone.
 */
#include "records/turn_credentials.h"

#include <array>

#include "core/base64.h"

namespace halvo::records {

using codec::field;
using codec::kOmitCbor;
using codec::RecordTable;

const RecordTable<TurnCredentialsRequest>& TurnCredentialsRequest::codec_table() {
  static const RecordTable<TurnCredentialsRequest> table{
      "TurnCredentialsRequest",
      {field<&TurnCredentialsRequest::public_key>("public_key"),
       field<&TurnCredentialsRequest::timestamp_unix_seconds>("timestamp_unix_seconds"),
       field<&TurnCredentialsRequest::signature>("signature")}};
  return table;
}

std::string TurnCredentialsRequest::to_json() const {
  std::string out;
  codec::append_json(*this, out);
  return out;
}

core::Bytes TurnCredentialsRequest::to_cbor() const {
  core::Bytes out;
  codec::append_cbor(*this, out);
  return out;
}

codec::CodecResult<TurnCredentialsRequest> TurnCredentialsRequest::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<TurnCredentialsRequest>(bytes);
}

const RecordTable<TurnCredentialsResponse>& TurnCredentialsResponse::codec_table() {
  // The omit flag covers the CBOR form only: an answer without the three optional texts becomes a
  // map of accepted, urls and ttl_seconds.
  static const RecordTable<TurnCredentialsResponse> table{
      "TurnCredentialsResponse",
      {field<&TurnCredentialsResponse::accepted>("accepted"),
       field<&TurnCredentialsResponse::reason>("reason", kOmitCbor),
       field<&TurnCredentialsResponse::urls>("urls"),
       field<&TurnCredentialsResponse::username>("username", kOmitCbor),
       field<&TurnCredentialsResponse::credential>("credential", kOmitCbor),
       field<&TurnCredentialsResponse::ttl_seconds>("ttl_seconds")}};
  return table;
}

core::Bytes TurnCredentialsResponse::to_cbor() const {
  core::Bytes out;
  codec::append_cbor(*this, out);
  return out;
}

codec::CodecResult<TurnCredentialsResponse> TurnCredentialsResponse::from_cbor(
    core::ByteView bytes) {
  return codec::from_cbor<TurnCredentialsResponse>(bytes);
}

codec::CodecResult<TurnCredentialsResponse> TurnCredentialsResponse::from_json(
    std::string_view text) {
  return codec::from_json<TurnCredentialsResponse>(text);
}

// The key is hashed as text, not as decoded bytes, so two spellings of one key give different
// digests. The zero bytes keep the domain, key and timestamp from running together.
crypto::Sha256Digest turn_credentials_digest(std::string_view public_key,
                                             std::int64_t timestamp_unix_seconds) {
  crypto::Sha256 hash;
  const std::array<std::uint8_t, 1> zero{0};
  hash.update(core::as_bytes(kTurnCredentialsDomain));
  hash.update(zero);
  hash.update(core::as_bytes(public_key));
  hash.update(zero);
  const auto value = static_cast<std::uint64_t>(timestamp_unix_seconds);
  std::array<std::uint8_t, 8> be{};
  for (std::size_t i = 0; i < be.size(); ++i) {
    // Most significant byte first: for 1000 (0x3E8), i = 6 shifts by 8 and gives 03, i = 7 shifts
    // by 0 and gives E8, and the first six bytes are zero.
    be[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  }
  hash.update(be);
  return hash.finish();
}

TurnCredentialsRequest sign_turn_credentials_request(std::string public_key,
                                                     const crypto::Ed25519KeyPair& signing_key,
                                                     std::chrono::system_clock::time_point now) {
  // The cast truncates toward zero: 1.9 s becomes 1, and -1.5 s becomes -1, which the next step
  // raises to 0.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t timestamp = seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
  // The digest has to be taken before the return statement moves public_key away.
  const auto digest = turn_credentials_digest(public_key, timestamp);
  const auto signature = signing_key.sign(digest);
  return TurnCredentialsRequest{std::move(public_key), timestamp, core::base64_encode(signature)};
}

}  // namespace halvo::records
