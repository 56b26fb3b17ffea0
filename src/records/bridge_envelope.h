// BridgeEnvelope: the signed container of one request or response relayed through a realtime
// bridge, its JSON and CBOR forms, its signed bytes, and the build, check and replay rules.
//
// Forms (member tables): members in declaration order, `reply_to` left out when absent (10 or 11
// members), `payload_kind` as its text, the three byte vectors as arrays of numbers 0-255 (never
// base64, never CBOR byte strings). Readers take an object/map (unknown members skipped,
// duplicates and missing members refused) or, in JSON, an array of exactly 11 values; they check
// types only.
//
// Signing: Ed25519 by the sending node's key over SHA-256 of bridge_envelope_signed_bytes().
// Checking stops at the first failed test in a fixed order and returns its BridgeEnvelopeError.
// All functions are pure and thread-safe except BridgeReplayWindow, which its owner serialises.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/enums.h"
#include "codec/members.h"
#include "core/bytes.h"
#include "crypto/signature.h"

namespace halvo::records {

inline constexpr std::uint16_t kBridgeEnvelopeVersion = 1;
inline constexpr std::size_t kMaxBridgePayload = 524288;
inline constexpr std::chrono::seconds kBridgeEnvelopeLifetime{60};
inline constexpr std::chrono::seconds kBridgeClockSkew{30};
inline constexpr std::size_t kBridgeReplayCapacity = 4096;
// The share of the replay window one sender may hold at a time.
inline constexpr std::size_t kBridgeReplayPerSender = kBridgeReplayCapacity / 8;
inline constexpr std::string_view kBridgeEnvelopeDomain = "halvo:realtime-bridge:envelope:v1";

enum class BridgePayloadKind : std::uint8_t {
  DirectRequest,
  DirectResponse,
  ReadReceiptRequest,
  ReadReceiptResponse,
  FileChunkRequest,
  FileChunkResponse,
};
// The byte that stands for the kind in the signed bytes: ordinal + 1.
[[nodiscard]] constexpr std::uint8_t bridge_payload_code(BridgePayloadKind kind) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
}
// "direct_request" ... "file_chunk_response".
[[nodiscard]] std::string_view bridge_payload_kind_text(BridgePayloadKind kind) noexcept;

enum class BridgeEnvelopeError : std::uint8_t {
  UnsupportedProtocol,
  InvalidPeerId,
  PeerIdKeyMismatch,
  InvalidSignature,
  InvalidTimestamp,
  InvalidFrameId,
  Expired,
  TtlExceeded,
  RecipientMismatch,
  ReplyMismatch,
  FrameTooLarge,
  SerializationFailed,
  SigningFailed,
  Replay,
};
// The display text, which is the snake_case code ("unsupported_protocol", ...).
[[nodiscard]] std::string_view bridge_envelope_error_text(BridgeEnvelopeError error) noexcept;

struct BridgeEnvelope {
  std::uint16_t version = 0;
  std::string frame_id;
  std::optional<std::string> reply_to;
  std::string sender_peer_id;
  core::Bytes sender_public_key;  // libp2p PublicKey protobuf
  std::string recipient_peer_id;
  BridgePayloadKind payload_kind = BridgePayloadKind::DirectRequest;
  core::Bytes payload;
  std::string created_at;
  std::string expires_at;
  core::Bytes signature;

  static const codec::RecordTable<BridgeEnvelope>& codec_table();

  // {"Submit":{...}} and the like: the envelope as the body of a request variant.
  void serialize(std::string_view variant, std::string& out) const;
  // One envelope from a whole JSON text.
  [[nodiscard]] static codec::CodecResult<BridgeEnvelope> deserialize(std::string_view json);

  friend bool operator==(const BridgeEnvelope&, const BridgeEnvelope&) = default;
};

// A JSON array of envelopes (the "frames" of a drained queue), read in order; the first failing
// element ends the reading with its error.
[[nodiscard]] codec::CodecResult<std::vector<BridgeEnvelope>> read_bridge_envelope_list(
    codec::JsonReader& reader);

// The log text: BridgeEnvelope { version: 1, frame_id: "...", reply_to: None, ... }.
[[nodiscard]] std::string bridge_envelope_debug_text(const BridgeEnvelope& envelope);

// Domain, version and every member but the signature, each length-prefixed (u64 big-endian).
[[nodiscard]] core::Bytes bridge_envelope_signed_bytes(const BridgeEnvelope& envelope);

// The libp2p encoding of an Ed25519 node key (08 01 12 20 and the 32 key bytes) and its peer id.
[[nodiscard]] core::Bytes libp2p_ed25519_public_key(const crypto::Ed25519PublicKey& key);
[[nodiscard]] std::string peer_id_of_ed25519(const crypto::Ed25519PublicKey& key);

struct BridgeEnvelopeParams {
  BridgePayloadKind payload_kind = BridgePayloadKind::DirectRequest;
  core::Bytes payload;  // the CBOR encoding of the record payload_kind names
  std::string recipient_peer_id;
  std::optional<std::string> reply_to;
};

// Builds and signs an envelope from `node_key` (the node's libp2p identity), created now and
// expiring 60 s later, with a new frame id. FrameTooLarge for a payload over 524288 bytes.
[[nodiscard]] std::expected<BridgeEnvelope, BridgeEnvelopeError> build_bridge_envelope(
    const crypto::Ed25519KeyPair& node_key, BridgeEnvelopeParams params,
    std::chrono::system_clock::time_point now);

// Checks an inbound envelope addressed to `own_peer_id` at time `now`; with `expected_reply_to`
// the envelope must answer that request. Gives the sender's peer id.
[[nodiscard]] std::expected<std::string, BridgeEnvelopeError> verify_bridge_envelope(
    const BridgeEnvelope& envelope, std::string_view own_peer_id,
    std::optional<std::string_view> expected_reply_to, std::chrono::system_clock::time_point now);

// The frame ids of accepted envelopes, each kept until its envelope expires, so that no flood
// can push out the id of an envelope that could still be replayed. At most `capacity` ids are
// kept in all and at most `per_sender` of one sender, so that one identity flooding frames
// (they cost it nothing to sign) fills only its own share and never blocks another sender's
// frames. Past either limit a new frame is refused (Replay) rather than forgetting a live id.
// The sender is the envelope's sender_peer_id: remember only envelopes whose signature and sender
// verify_bridge_envelope has checked, so a sender cannot spend another's share.
class BridgeReplayWindow {
 public:
  explicit BridgeReplayWindow(std::size_t capacity = kBridgeReplayCapacity,
                              std::size_t per_sender = kBridgeReplayPerSender)
      : capacity_(capacity), per_sender_(std::min(per_sender, capacity)) {}

  // Run after a successful check. Replay when the id is already held or no room is left.
  [[nodiscard]] std::expected<void, BridgeEnvelopeError> remember(
      const BridgeEnvelope& envelope, std::chrono::system_clock::time_point now);

  [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
  [[nodiscard]] std::size_t held_for(std::string_view sender) const;

 private:
  struct Held {
    std::string frame_id;
    std::string sender;
  };
  using Expiry = std::multimap<std::chrono::system_clock::time_point, Held>;
  void forget_expired(std::chrono::system_clock::time_point now);

  std::size_t capacity_;
  std::size_t per_sender_;
  Expiry by_expiry_;
  std::unordered_map<std::string, Expiry::iterator> ids_;
  std::unordered_map<std::string, std::size_t> per_sender_count_;
};

}  // namespace halvo::records

template <>
struct halvo::codec::EnumNames<halvo::records::BridgePayloadKind> {
  static constexpr std::string_view type_name = "BridgePayloadKind";
  static constexpr std::array<std::string_view, 6> names{
      "direct_request",        "direct_response",    "read_receipt_request",
      "read_receipt_response", "file_chunk_request", "file_chunk_response"};
};
