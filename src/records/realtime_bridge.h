// What a client asks of a realtime-bridge node and what the node answers, in the two forms they
// travel in: CBOR on "/halvo/realtime-bridge/1.0.0" and JSON inside a C-HTTP exchange.
//
// Both records are externally tagged: {"Register": {...}}, {"Submit": {envelope members}},
// {"Queued": {"expires_at": ...}}; the body-less answer Withdrawn is the bare text "Withdrawn"
// (JSON also {"Withdrawn": null}). Members stand in declaration order, byte vectors as arrays of
// numbers 0-255, an absent retry_after_ms is left out. Readers skip unknown members and refuse
// duplicates and missing ones; variant names compare case-sensitively.
//
// The signed requests (Register, Withdraw, Drain) are signed by the node identity over SHA-256
// of their signed bytes: the domain and every member but the signature, each length-prefixed
// with a u64 big-endian count, the version as two big-endian bytes.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "core/bytes.h"
#include "crypto/signature.h"
#include "records/bridge_envelope.h"
#include "records/small_records.h"

namespace halvo::records {

inline constexpr std::string_view kRealtimeBridgeProtocol = "/halvo/realtime-bridge/1.0.0";
inline constexpr std::string_view kBridgeRegistrationDomain =
    "halvo:realtime-bridge:registration:v1";
inline constexpr std::string_view kBridgeWithdrawalDomain = "halvo:realtime-bridge:withdrawal:v1";
inline constexpr std::string_view kBridgeDrainDomain = "halvo:realtime-bridge:drain:v1";
// A registration asks for this lifetime; the node states what it grants.
inline constexpr std::chrono::seconds kBridgeRegistrationLifetime{90};

struct BridgeRegister {
  std::uint16_t version = 0;
  std::string registration_id;
  std::string client_peer_id;
  std::string node_peer_id;
  core::Bytes client_public_key;
  std::string created_at;
  std::string expires_at;
  core::Bytes signature;
  static const codec::RecordTable<BridgeRegister>& codec_table();
  friend bool operator==(const BridgeRegister&, const BridgeRegister&) = default;
};

struct BridgeWithdraw {
  std::uint16_t version = 0;
  std::string registration_id;
  std::string client_peer_id;
  std::string node_peer_id;
  core::Bytes client_public_key;
  std::string created_at;
  core::Bytes signature;
  static const codec::RecordTable<BridgeWithdraw>& codec_table();
  friend bool operator==(const BridgeWithdraw&, const BridgeWithdraw&) = default;
};

struct BridgeDrain {
  std::uint16_t version = 0;
  std::string drain_id;
  std::string client_peer_id;
  std::string node_peer_id;
  core::Bytes client_public_key;
  std::string created_at;
  core::Bytes signature;
  static const codec::RecordTable<BridgeDrain>& codec_table();
  friend bool operator==(const BridgeDrain&, const BridgeDrain&) = default;
};

// The three envelope-carrying requests: a client submits a frame to its node, nodes forward it
// between themselves, the node delivers it to the registered recipient.
struct BridgeSubmit {
  BridgeEnvelope envelope;
  friend bool operator==(const BridgeSubmit&, const BridgeSubmit&) = default;
};
struct BridgeForward {
  BridgeEnvelope envelope;
  friend bool operator==(const BridgeForward&, const BridgeForward&) = default;
};
struct BridgeDeliver {
  BridgeEnvelope envelope;
  friend bool operator==(const BridgeDeliver&, const BridgeDeliver&) = default;
};

struct RealtimeBridgeRequest {
  std::variant<BridgeRegister, BridgeWithdraw, BridgeSubmit, BridgeForward, BridgeDeliver,
               BridgeDrain>
      value;

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  // The compact JSON form, as the "request" member of a C-HTTP body.
  void serialize_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;
  // One request from the start of `bytes` (nesting budget 256).
  [[nodiscard]] static codec::CodecResult<RealtimeBridgeRequest> from_cbor(core::ByteView bytes);

  friend bool operator==(const RealtimeBridgeRequest&, const RealtimeBridgeRequest&) = default;
};

// The compact C-HTTP body {"kind":"realtime_bridge","request":...}.
[[nodiscard]] std::string realtime_bridge_chttp_body(const RealtimeBridgeRequest& request);

struct BridgeRegistered {
  std::string expires_at;
  static const codec::RecordTable<BridgeRegistered>& codec_table();
  friend bool operator==(const BridgeRegistered&, const BridgeRegistered&) = default;
};
struct BridgeWithdrawn {
  static const codec::RecordTable<BridgeWithdrawn>& codec_table();
  friend bool operator==(const BridgeWithdrawn&, const BridgeWithdrawn&) = default;
};
struct BridgeApplication {
  BridgeEnvelope envelope;
  static const codec::RecordTable<BridgeApplication>& codec_table();
  friend bool operator==(const BridgeApplication&, const BridgeApplication&) = default;
};
struct BridgeUnavailable {
  BridgeDeliveryError reason = BridgeDeliveryError::FederationUnavailable;
  std::optional<std::uint64_t> retry_after_ms;
  static const codec::RecordTable<BridgeUnavailable>& codec_table();
  friend bool operator==(const BridgeUnavailable&, const BridgeUnavailable&) = default;
};
struct BridgeQueued {
  std::string expires_at;
  static const codec::RecordTable<BridgeQueued>& codec_table();
  friend bool operator==(const BridgeQueued&, const BridgeQueued&) = default;
};
struct BridgeDrained {
  std::vector<BridgeEnvelope> frames;
  static const codec::RecordTable<BridgeDrained>& codec_table();
  friend bool operator==(const BridgeDrained&, const BridgeDrained&) = default;
};

using RealtimeBridgeAnswer = std::variant<BridgeRegistered, BridgeWithdrawn, BridgeApplication,
                                          BridgeUnavailable, BridgeQueued, BridgeDrained>;

struct RealtimeBridgeResponse {
  RealtimeBridgeAnswer value;

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  // The node's JSON form (the program only reads it; written for tests and vectors).
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static codec::CodecResult<RealtimeBridgeResponse> from_cbor(core::ByteView bytes);
  // A whole C-HTTP answer body: one value, only whitespace after it.
  [[nodiscard]] static codec::CodecResult<RealtimeBridgeResponse> from_json(std::string_view text);

  friend bool operator==(const RealtimeBridgeResponse&, const RealtimeBridgeResponse&) = default;
};

// "Withdrawn", "Queued { expires_at: \"...\" }", "Unavailable { reason: Backpressure,
// retry_after_ms: Some(15) }", ...: the log text of an answer.
[[nodiscard]] std::string bridge_response_debug_text(const RealtimeBridgeResponse& response);

// ---- signed bytes, building and checking of the signed requests ----

[[nodiscard]] core::Bytes bridge_registration_signed_bytes(const BridgeRegister& request);
[[nodiscard]] core::Bytes bridge_withdrawal_signed_bytes(const BridgeWithdraw& request);
[[nodiscard]] core::Bytes bridge_drain_signed_bytes(const BridgeDrain& request);

// Version 1, a new registration id, created `now` and expiring 90 s later, signed by `node_key`
// for the bridge node `bridge_peer_id`.
[[nodiscard]] BridgeRegister build_bridge_registration(const crypto::Ed25519KeyPair& node_key,
                                                       std::string bridge_peer_id,
                                                       std::chrono::system_clock::time_point now);
// Withdraws the registration `registration_id`.
[[nodiscard]] BridgeWithdraw build_bridge_withdrawal(const crypto::Ed25519KeyPair& node_key,
                                                     std::string bridge_peer_id,
                                                     std::string registration_id,
                                                     std::chrono::system_clock::time_point now);
// Asks for the frames that wait for this client, with a new drain id.
[[nodiscard]] BridgeDrain build_bridge_drain(const crypto::Ed25519KeyPair& node_key,
                                             std::string bridge_peer_id,
                                             std::chrono::system_clock::time_point now);

// Checks a signed request's client key against its client peer id and its signature; a bridge
// node runs this on every request (tests use it to check what the builders make).
[[nodiscard]] std::expected<void, BridgeEnvelopeError> verify_bridge_request_signature(
    std::string_view client_peer_id, core::ByteView client_public_key, core::ByteView signed_bytes,
    core::ByteView signature);

}  // namespace halvo::records

template <>
struct halvo::codec::EnumNames<halvo::records::BridgeDeliveryError> {
  static constexpr std::string_view type_name = "BridgeDeliveryError";
  static constexpr std::array<std::string_view, 8> names{"target_not_registered",
                                                         "target_disconnected",
                                                         "federation_unavailable",
                                                         "backpressure",
                                                         "timeout",
                                                         "security_rejected",
                                                         "unsupported_protocol",
                                                         "lan_route_active"};
};

template <>
struct halvo::codec::SumTraits<halvo::records::RealtimeBridgeAnswer> {
  static constexpr std::string_view type_name = "RealtimeBridgeResponse";
  static constexpr std::array<std::string_view, 6> names{"Registered",  "Withdrawn", "Application",
                                                         "Unavailable", "Queued",    "Drained"};
  static constexpr SumTagging tagging = SumTagging::External;
};
