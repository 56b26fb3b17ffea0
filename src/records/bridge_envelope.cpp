/*
 * Builds, signs, checks and remembers the envelopes that carry one payload between two nodes. The
 * sender fills every member, hashes the signed bytes and signs the digest; the receiver rebuilds
 * the same bytes from the envelope it read, so both sides depend on one byte layout. A received
 * envelope goes through verify_bridge_envelope first and BridgeReplayWindow::remember second,
 * because the window trusts the sender id and frame id it is given. The window keeps its three
 * containers in step and drops an id once the check would refuse its envelope as expired.
 */
#include "records/bridge_envelope.h"

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/debug_quote.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/sha256.h"

namespace halvo::records {
namespace {

// Indexed by the ordinal of BridgeEnvelopeError, so the order here must follow the enum: Expired
// is ordinal 6 and finds "expired".
constexpr std::array<std::string_view, 14> kErrorTexts = {"unsupported_protocol",
                                                          "invalid_peer_id",
                                                          "peer_id_key_mismatch",
                                                          "invalid_signature",
                                                          "invalid_timestamp",
                                                          "invalid_frame_id",
                                                          "expired",
                                                          "ttl_exceeded",
                                                          "recipient_mismatch",
                                                          "reply_mismatch",
                                                          "frame_too_large",
                                                          "serialization_failed",
                                                          "signing_failed",
                                                          "replay"};

// Indexed by the ordinal of BridgePayloadKind. These names appear only in the debug text; the wire
// form takes its snake_case names from EnumNames.
constexpr std::array<std::string_view, 6> kKindDebugNames = {
    "DirectRequest",       "DirectResponse",   "ReadReceiptRequest",
    "ReadReceiptResponse", "FileChunkRequest", "FileChunkResponse"};

// Peer-id texts are well under 128 characters in every form; longer ones are refused before
// reading, since base58 decoding takes time quadratic in the length.
constexpr std::size_t kMaxPeerIdText = 128;

// Big-endian, highest byte first: 258 becomes six zero bytes, then 1 and 2.
void put_u64(core::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// The length in front keeps neighbouring fields apart. Without it "ab" followed by "c" would give
// the same bytes as "a" followed by "bc", and one signature would fit both.
void put_field(core::Bytes& out, core::ByteView bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_field(core::Bytes& out, std::string_view text) {
  put_field(out, core::as_bytes(text));
}

// Decimal numbers in brackets: the bytes 8, 1, 255 give "[8, 1, 255]", and no bytes give "[]".
void append_byte_list(std::string& out, core::ByteView bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      out.append(", ");
    }
    out.append(std::to_string(bytes[i]));
  }
  out.push_back(']');
}

bool is_uuid(std::string_view text) {
  return core::parse_uuid(text).has_value();
}

// A text of 128 characters is still parsed, one of 129 is not. The reason for a failed parse is
// dropped, as the caller reports InvalidPeerId either way.
std::optional<address::PeerId> read_peer_id(std::string_view text) {
  if (text.size() > kMaxPeerIdText) {
    return std::nullopt;
  }
  auto peer = address::PeerId::parse(text);
  if (!peer) {
    return std::nullopt;
  }
  return *peer;
}

}  // namespace

// There is no range check: the kind must be one of the declared enumerators, or the index runs
// past the array.
std::string_view bridge_payload_kind_text(BridgePayloadKind kind) noexcept {
  return codec::EnumNames<BridgePayloadKind>::names[static_cast<std::size_t>(kind)];
}

std::string_view bridge_envelope_error_text(BridgeEnvelopeError error) noexcept {
  return kErrorTexts[static_cast<std::size_t>(error)];
}

// This order fixes the JSON and CBOR forms but not the signature. A member added here is covered
// by the signature only when bridge_envelope_signed_bytes writes it too.
const codec::RecordTable<BridgeEnvelope>& BridgeEnvelope::codec_table() {
  using R = BridgeEnvelope;
  static const codec::RecordTable<R> table{
      "BridgeEnvelope",
      {
          codec::field<&R::version>("version"),
          codec::field<&R::frame_id>("frame_id"),
          codec::field<&R::reply_to>("reply_to", codec::kOmit),
          codec::field<&R::sender_peer_id>("sender_peer_id"),
          codec::field<&R::sender_public_key>("sender_public_key"),
          codec::field<&R::recipient_peer_id>("recipient_peer_id"),
          codec::field<&R::payload_kind>("payload_kind"),
          codec::field<&R::payload>("payload"),
          codec::field<&R::created_at>("created_at"),
          codec::field<&R::expires_at>("expires_at"),
          codec::field<&R::signature>("signature"),
      }};
  return table;
}

void BridgeEnvelope::serialize(std::string_view variant, std::string& out) const {
  codec::JsonWriter w(out);
  w.begin_object();
  w.key(variant);
  codec::write_record_json(w, *this);
  w.end_object();
}

codec::CodecResult<BridgeEnvelope> BridgeEnvelope::deserialize(std::string_view json) {
  return codec::from_json<BridgeEnvelope>(json);
}

codec::CodecResult<std::vector<BridgeEnvelope>> read_bridge_envelope_list(
    codec::JsonReader& reader) {
  return codec::read<std::vector<BridgeEnvelope>>(reader);
}

// The payload goes in whole at up to five characters a byte, so one at the 524288 limit can give
// about 2.6 million characters.
std::string bridge_envelope_debug_text(const BridgeEnvelope& e) {
  std::string out = "BridgeEnvelope { version: " + std::to_string(e.version) + ", frame_id: ";
  core::append_debug_quoted(out, e.frame_id, core::DebugNul::Code);
  out.append(", reply_to: ");
  if (e.reply_to) {
    out.append("Some(");
    core::append_debug_quoted(out, *e.reply_to, core::DebugNul::Code);
    out.append(")");
  } else {
    out.append("None");
  }
  out.append(", sender_peer_id: ");
  core::append_debug_quoted(out, e.sender_peer_id, core::DebugNul::Code);
  out.append(", sender_public_key: ");
  append_byte_list(out, e.sender_public_key);
  out.append(", recipient_peer_id: ");
  core::append_debug_quoted(out, e.recipient_peer_id, core::DebugNul::Code);
  out.append(", payload_kind: ").append(kKindDebugNames[static_cast<std::size_t>(e.payload_kind)]);
  out.append(", payload: ");
  append_byte_list(out, e.payload);
  out.append(", created_at: ");
  core::append_debug_quoted(out, e.created_at, core::DebugNul::Code);
  out.append(", expires_at: ");
  core::append_debug_quoted(out, e.expires_at, core::DebugNul::Code);
  out.append(", signature: ");
  append_byte_list(out, e.signature);
  out.append(" }");
  return out;
}

// Any change to the order, widths or domain text makes existing signatures fail. Version (two
// bytes) and payload kind (one byte) have a fixed width and so need no length; the other nine
// fields have an 8-byte one, which is the 8 * 9 in the reserve.
core::Bytes bridge_envelope_signed_bytes(const BridgeEnvelope& e) {
  core::Bytes out;
  out.reserve(8 * 9 + 1 + 2 + kBridgeEnvelopeDomain.size() + e.frame_id.size() +
              (e.reply_to ? e.reply_to->size() : 0) + e.sender_peer_id.size() +
              e.sender_public_key.size() + e.recipient_peer_id.size() + e.payload.size() +
              e.created_at.size() + e.expires_at.size());
  put_field(out, kBridgeEnvelopeDomain);
  out.push_back(static_cast<std::uint8_t>(e.version >> 8));
  out.push_back(static_cast<std::uint8_t>(e.version));
  put_field(out, e.frame_id);
  // An absent reply_to still takes its place as a zero length, so the following fields are never
  // read one position early.
  put_field(out, e.reply_to ? std::string_view(*e.reply_to) : std::string_view());
  put_field(out, e.sender_peer_id);
  put_field(out, e.sender_public_key);
  put_field(out, e.recipient_peer_id);
  out.push_back(bridge_payload_code(e.payload_kind));
  put_field(out, e.payload);
  put_field(out, e.created_at);
  put_field(out, e.expires_at);
  return out;
}

core::Bytes libp2p_ed25519_public_key(const crypto::Ed25519PublicKey& key) {
  return address::PublicKey::from_ed25519(key).to_protobuf();
}

std::string peer_id_of_ed25519(const crypto::Ed25519PublicKey& key) {
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)).to_string();
}

// The recipient id and reply_to are taken as given; a malformed one shows only when the receiver
// checks the envelope.
std::expected<BridgeEnvelope, BridgeEnvelopeError> build_bridge_envelope(
    const crypto::Ed25519KeyPair& node_key, BridgeEnvelopeParams params,
    std::chrono::system_clock::time_point now) {
  if (params.payload.size() > kMaxBridgePayload) {
    return std::unexpected(BridgeEnvelopeError::FrameTooLarge);
  }
  BridgeEnvelope e;
  e.version = kBridgeEnvelopeVersion;
  e.frame_id = core::new_uuid_v4();
  e.reply_to = std::move(params.reply_to);
  e.sender_public_key = libp2p_ed25519_public_key(node_key.public_key());
  e.sender_peer_id = peer_id_of_ed25519(node_key.public_key());
  e.recipient_peer_id = std::move(params.recipient_peer_id);
  e.payload_kind = params.payload_kind;
  e.payload = std::move(params.payload);
  // Both times come from the same now, so the lifetime is exactly the 60 seconds the check still
  // accepts.
  e.created_at = core::format_rfc3339(now);
  e.expires_at = core::format_rfc3339(now + kBridgeEnvelopeLifetime);
  // Signing comes last because the digest covers all the members set above. The signature itself
  // is not part of the signed bytes.
  const auto digest = crypto::sha256(bridge_envelope_signed_bytes(e));
  const auto signature = node_key.sign(digest);
  e.signature.assign(signature.begin(), signature.end());
  return e;
}

// The cheap tests run first and the signature last, so until the end every member is only a claim.
// The sender id is returned only after the key has been tied to it and the signature has held.
std::expected<std::string, BridgeEnvelopeError> verify_bridge_envelope(
    const BridgeEnvelope& e, std::string_view own_peer_id,
    std::optional<std::string_view> expected_reply_to, std::chrono::system_clock::time_point now) {
  using E = BridgeEnvelopeError;
  auto fail = [](E error) { return std::unexpected(error); };
  if (e.version != kBridgeEnvelopeVersion) {
    return fail(E::UnsupportedProtocol);
  }
  if (e.payload.size() > kMaxBridgePayload) {
    return fail(E::FrameTooLarge);
  }
  if (!is_uuid(e.frame_id) || (e.reply_to && !is_uuid(*e.reply_to))) {
    return fail(E::InvalidFrameId);
  }
  if (!read_peer_id(e.recipient_peer_id)) {
    return fail(E::InvalidPeerId);
  }
  // Compared as text, so the envelope must spell the id exactly as own_peer_id does.
  if (e.recipient_peer_id != own_peer_id) {
    return fail(E::RecipientMismatch);
  }
  if (expected_reply_to && (!e.reply_to || *e.reply_to != *expected_reply_to)) {
    return fail(E::ReplyMismatch);
  }
  const auto created = core::parse_rfc3339(e.created_at);
  if (!created) {
    return fail(E::InvalidTimestamp);
  }
  const auto expires = core::parse_rfc3339(e.expires_at);
  if (!expires) {
    return fail(E::InvalidTimestamp);
  }
  // Expiry gets no clock allowance, and the very instant of expiry already counts as expired.
  if (now >= *expires) {
    return fail(E::Expired);
  }
  // A creation time 30 seconds ahead of this clock passes, 31 seconds does not. With the lifetime
  // test below, an accepted envelope expires at most 90 seconds from now, which also bounds how
  // long its id is held.
  if (*created > now + kBridgeClockSkew) {
    return fail(E::InvalidTimestamp);
  }
  if (*created >= *expires || *expires > *created + kBridgeEnvelopeLifetime) {
    return fail(E::TtlExceeded);
  }
  const auto sender = read_peer_id(e.sender_peer_id);
  if (!sender) {
    return fail(E::InvalidPeerId);
  }
  // Node keys are Ed25519 keys; a key of another type does not decode.
  const auto key = address::PublicKey::from_protobuf(e.sender_public_key);
  // Without this match a node could sign with its own key while naming another node as the sender.
  if (!key || !sender->matches(*key)) {
    return fail(E::PeerIdKeyMismatch);
  }
  const auto digest = crypto::sha256(bridge_envelope_signed_bytes(e));
  if (!key->verify(digest, e.signature)) {
    return fail(E::InvalidSignature);
  }
  return e.sender_peer_id;
}

// Entries are sorted by expiry, so the loop ends at the first live one. An expiry equal to now is
// dropped, which agrees with the check refusing it from that instant.
void BridgeReplayWindow::forget_expired(std::chrono::system_clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    const Held& held = by_expiry_.begin()->second;
    ids_.erase(held.frame_id);
    if (auto it = per_sender_count_.find(held.sender); it != per_sender_count_.end()) {
      // Removing the entry at zero keeps the map to senders that still hold an id.
      if (--it->second == 0) {
        per_sender_count_.erase(it);
      }
    }
    // This erase comes last because held refers into the element it destroys.
    by_expiry_.erase(by_expiry_.begin());
  }
}

// Nothing is dropped here, so ids that expired since the last remember still count.
std::size_t BridgeReplayWindow::held_for(std::string_view sender) const {
  const auto it = per_sender_count_.find(std::string(sender));
  return it == per_sender_count_.end() ? 0 : it->second;
}

// Expired ids go first, so that they neither take up room nor count as repeats. A refused envelope
// leaves no entry behind.
std::expected<void, BridgeEnvelopeError> BridgeReplayWindow::remember(
    const BridgeEnvelope& envelope, std::chrono::system_clock::time_point now) {
  forget_expired(now);
  if (ids_.contains(envelope.frame_id)) {
    return std::unexpected(BridgeEnvelopeError::Replay);
  }
  // With the default limits, a sender holding 512 live ids has its next frame refused even while
  // the window has room. A capacity of 0 refuses every frame.
  if (ids_.size() >= capacity_ || held_for(envelope.sender_peer_id) >= per_sender_) {
    return std::unexpected(BridgeEnvelopeError::Replay);
  }
  // A checked envelope has a readable expiry; an unreadable one is kept for the longest
  // lifetime an envelope may have.
  const auto expires =
      core::parse_rfc3339(envelope.expires_at).value_or(now + kBridgeEnvelopeLifetime);
  // The id map stores this iterator; a multimap keeps it valid while other entries come and go.
  const auto it = by_expiry_.emplace(expires, Held{envelope.frame_id, envelope.sender_peer_id});
  ids_.emplace(envelope.frame_id, it);
  ++per_sender_count_[envelope.sender_peer_id];
  return {};
}

}  // namespace halvo::records
