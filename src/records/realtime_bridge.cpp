/*
 * Encodes and decodes the requests and answers of the realtime bridge, and builds, signs and
 * checks its registration, withdrawal and drain requests. A request travels as a variant name with
 * its body, and the name is found by the variant's index, so the name list, the variant and the
 * switch in from_cbor must keep one order. For signing, a build function fills the members, the
 * matching signed-bytes function lays them out, and the SHA-256 digest of that layout is signed. A
 * checker lays out the received members the same way and hands the result to
 * verify_bridge_request_signature. Answers go through the generic codec of RealtimeBridgeAnswer
 * instead.
 */
#include "records/realtime_bridge.h"

#include <array>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/debug_quote.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/sha256.h"

namespace halvo::records {
namespace {

using codec::field;
using codec::RecordTable;

// Indexed by value.index() when writing and matched against the tag when reading: index 2 is
// written as "Submit" and read back as BridgeSubmit. Moving an entry alone would put a body under
// another variant's name.
constexpr std::array<std::string_view, 6> kRequestNames = {"Register", "Withdraw", "Submit",
                                                           "Forward",  "Deliver",  "Drain"};
constexpr std::size_t kMaxPeerIdText = 128;

// Big-endian, eight bytes whatever the value: 300 (0x12C) becomes six zero bytes, then 0x01 and
// 0x2C. The shift must be signed, because the loop ends when it drops to -8.
void put_u64(core::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}
// The length in front fixes where each item ends, so "ab","c" and "a","bc" give different bytes
// and an item may hold any byte. An empty item is eight zero bytes.
void put_item(core::Bytes& out, core::ByteView bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_item(core::Bytes& out, std::string_view text) {
  put_item(out, core::as_bytes(text));
}
// Has no length prefix because its width is fixed: version 1 is 0x00 0x01.
void put_version(core::Bytes& out, std::uint16_t version) {
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(version));
}

// The layout the three signed requests share: domain, version, id, client, node, key, created.
core::Bytes signed_request_bytes(std::string_view domain, std::uint16_t version,
                                 std::string_view id, std::string_view client,
                                 std::string_view node, core::ByteView key,
                                 std::string_view created) {
  core::Bytes out;
  // Six length prefixes, two version bytes and the texts themselves; the last 8 + 40 leaves room
  // for the expires_at item that a registration appends. This is only capacity, so a longer text
  // costs a reallocation and nothing else.
  out.reserve(8 * 6 + 2 + domain.size() + id.size() + client.size() + node.size() + key.size() +
              created.size() + 8 + 40);
  // Withdrawals and drains have the same members apart from this first item, so it is the domain
  // that tells a signature over one from a signature over the other.
  put_item(out, domain);
  put_version(out, version);
  put_item(out, id);
  put_item(out, client);
  put_item(out, node);
  put_item(out, key);
  put_item(out, created);
  return out;
}

// The signature is over the 32-byte digest, not the layout itself; verify_bridge_request_signature
// hashes in the same way, and the two must change together.
core::Bytes sign_digest(const crypto::Ed25519KeyPair& key, const core::Bytes& signed_bytes) {
  const auto signature = key.sign(crypto::sha256(signed_bytes));
  return core::Bytes(signature.begin(), signature.end());
}

template <class Body>
void write_tagged_cbor(codec::CborWriter& w, std::string_view name, const Body& body) {
  // The entry count is written up front, so exactly one key and one value have to follow.
  w.begin_map(1);
  w.write_text(name);
  codec::write_record_cbor(w, body);
}

template <class Body>
void write_tagged_json(codec::JsonWriter& w, std::string_view name, const Body& body) {
  w.begin_object();
  w.key(name);
  codec::write_record_json(w, body);
  w.end_object();
}

// Reads the body after the tag has been consumed, so the reader must stand at its start. A failed
// read returns the error at once and the partly filled body is dropped.
template <class Body>
codec::CodecResult<RealtimeBridgeRequest> read_request_body(codec::CborReader& r) {
  Body body{};
  // A body with an envelope member has the envelope itself in its place on the wire, with no
  // "envelope" key around it. This mirrors the same test in serialize_cbor and serialize_json.
  if constexpr (requires { body.envelope; }) {
    HALVO_TRY(codec::read_record_cbor(r, body.envelope));
  } else {
    HALVO_TRY(codec::read_record_cbor(r, body));
  }
  return RealtimeBridgeRequest{std::move(body)};
}

void append_debug_text(std::string& out, std::string_view text) {
  core::append_debug_quoted(out, text, core::DebugNul::Code);
}

}  // namespace

// The members stand in the order the signed bytes take them, with the signature last, but the two
// lists are separate: a member added here is not covered by the signature until
// bridge_registration_signed_bytes puts it in as well.
const RecordTable<BridgeRegister>& BridgeRegister::codec_table() {
  using R = BridgeRegister;
  static const RecordTable<R> table{
      "Register",
      {field<&R::version>("version"), field<&R::registration_id>("registration_id"),
       field<&R::client_peer_id>("client_peer_id"), field<&R::node_peer_id>("node_peer_id"),
       field<&R::client_public_key>("client_public_key"), field<&R::created_at>("created_at"),
       field<&R::expires_at>("expires_at"), field<&R::signature>("signature")},
      "struct variant RealtimeBridgeRequest::Register"};
  return table;
}

const RecordTable<BridgeWithdraw>& BridgeWithdraw::codec_table() {
  using R = BridgeWithdraw;
  static const RecordTable<R> table{
      "Withdraw",
      {field<&R::version>("version"), field<&R::registration_id>("registration_id"),
       field<&R::client_peer_id>("client_peer_id"), field<&R::node_peer_id>("node_peer_id"),
       field<&R::client_public_key>("client_public_key"), field<&R::created_at>("created_at"),
       field<&R::signature>("signature")},
      "struct variant RealtimeBridgeRequest::Withdraw"};
  return table;
}

const RecordTable<BridgeDrain>& BridgeDrain::codec_table() {
  using R = BridgeDrain;
  static const RecordTable<R> table{
      "Drain",
      {field<&R::version>("version"), field<&R::drain_id>("drain_id"),
       field<&R::client_peer_id>("client_peer_id"), field<&R::node_peer_id>("node_peer_id"),
       field<&R::client_public_key>("client_public_key"), field<&R::created_at>("created_at"),
       field<&R::signature>("signature")},
      "struct variant RealtimeBridgeRequest::Drain"};
  return table;
}

void RealtimeBridgeRequest::serialize_cbor(core::Bytes& out) const {
  codec::CborWriter w(out);
  const std::string_view name = kRequestNames[value.index()];
  std::visit(
      [&](const auto& body) {
        // Decided at compile time for each alternative: one with an envelope member is written as
        // the bare envelope under the variant's name, any other through its own members.
        if constexpr (requires { body.envelope; }) {
          write_tagged_cbor(w, name, body.envelope);
        } else {
          write_tagged_cbor(w, name, body);
        }
      },
      value);
}

core::Bytes RealtimeBridgeRequest::to_cbor() const {
  core::Bytes out;
  serialize_cbor(out);
  return out;
}

void RealtimeBridgeRequest::serialize_json(std::string& out) const {
  // The text is appended to `out`, which realtime_bridge_chttp_body relies on: it passes a string
  // that already holds the opening of an outer object.
  codec::JsonWriter w(out);
  const std::string_view name = kRequestNames[value.index()];
  std::visit(
      [&](const auto& body) {
        if constexpr (requires { body.envelope; }) {
          write_tagged_json(w, name, body.envelope);
        } else {
          write_tagged_json(w, name, body);
        }
      },
      value);
}

std::string RealtimeBridgeRequest::to_json() const {
  std::string out;
  serialize_json(out);
  return out;
}

codec::CodecResult<RealtimeBridgeRequest> RealtimeBridgeRequest::from_cbor(core::ByteView bytes) {
  codec::CborReader r(bytes, codec::kDefaultBudget);
  // Every variant has a body: either the one-entry map form, or the bare name followed by it.
  bool map_form = false;
  // Gives the position of the name in kRequestNames, and an unknown name ends the call here with
  // the codec's error. Both forms continue with the body, so the switch does not need map_form.
  HALVO_TRY_ASSIGN(auto index, codec::read_external_tag_cbor(r, kRequestNames, map_form));
  switch (index) {
    case 0:
      return read_request_body<BridgeRegister>(r);
    case 1:
      return read_request_body<BridgeWithdraw>(r);
    case 2:
      return read_request_body<BridgeSubmit>(r);
    case 3:
      return read_request_body<BridgeForward>(r);
    case 4:
      return read_request_body<BridgeDeliver>(r);
    // Stands for index 5, the last of the six names. A seventh name needs a case of its own, or
    // its body would be read as a drain.
    default:
      return read_request_body<BridgeDrain>(r);
  }
}

// The request is nested as the value of "request", so a drain gives
// {"kind":"realtime_bridge","request":{"Drain":{...}}}; the brace added last closes the outer
// object.
std::string realtime_bridge_chttp_body(const RealtimeBridgeRequest& request) {
  std::string out = R"({"kind":"realtime_bridge","request":)";
  request.serialize_json(out);
  out.push_back('}');
  return out;
}

const RecordTable<BridgeRegistered>& BridgeRegistered::codec_table() {
  static const RecordTable<BridgeRegistered> table{
      "Registered",
      {field<&BridgeRegistered::expires_at>("expires_at")},
      "struct variant RealtimeBridgeResponse::Registered"};
  return table;
}

// A variant without members, hence the empty field list.
const RecordTable<BridgeWithdrawn>& BridgeWithdrawn::codec_table() {
  static const RecordTable<BridgeWithdrawn> table{
      "Withdrawn", {}, "unit variant RealtimeBridgeResponse::Withdrawn"};
  return table;
}

// The envelope keeps its own key here, unlike in the requests, where it takes the place of the
// whole body.
const RecordTable<BridgeApplication>& BridgeApplication::codec_table() {
  static const RecordTable<BridgeApplication> table{
      "Application",
      {field<&BridgeApplication::envelope>("envelope")},
      "struct variant RealtimeBridgeResponse::Application"};
  return table;
}

const RecordTable<BridgeUnavailable>& BridgeUnavailable::codec_table() {
  using R = BridgeUnavailable;
  static const RecordTable<R> table{
      "Unavailable",
      {field<&R::reason>("reason"),
       field<&R::retry_after_ms>("retry_after_ms", codec::kOmit | codec::kDefault)},
      "struct variant RealtimeBridgeResponse::Unavailable"};
  return table;
}

const RecordTable<BridgeQueued>& BridgeQueued::codec_table() {
  static const RecordTable<BridgeQueued> table{"Queued",
                                               {field<&BridgeQueued::expires_at>("expires_at")},
                                               "struct variant RealtimeBridgeResponse::Queued"};
  return table;
}

const RecordTable<BridgeDrained>& BridgeDrained::codec_table() {
  static const RecordTable<BridgeDrained> table{"Drained",
                                                {field<&BridgeDrained::frames>("frames")},
                                                "struct variant RealtimeBridgeResponse::Drained"};
  return table;
}

// No name list is needed here as for requests: the codec of the answer variant writes the tag and
// the body together.
void RealtimeBridgeResponse::serialize_cbor(core::Bytes& out) const {
  codec::CborWriter w(out);
  codec::Codec<RealtimeBridgeAnswer>::write_cbor(w, value);
}

core::Bytes RealtimeBridgeResponse::to_cbor() const {
  core::Bytes out;
  serialize_cbor(out);
  return out;
}

std::string RealtimeBridgeResponse::to_json() const {
  return codec::to_json(value);
}

codec::CodecResult<RealtimeBridgeResponse> RealtimeBridgeResponse::from_cbor(core::ByteView bytes) {
  HALVO_TRY_ASSIGN(auto answer, codec::from_cbor<RealtimeBridgeAnswer>(bytes));
  return RealtimeBridgeResponse{std::move(answer)};
}

codec::CodecResult<RealtimeBridgeResponse> RealtimeBridgeResponse::from_json(
    std::string_view text) {
  HALVO_TRY_ASSIGN(auto answer, codec::from_json<RealtimeBridgeAnswer>(text));
  return RealtimeBridgeResponse{std::move(answer)};
}

// Renders an answer as text for people, such as "Unavailable { reason: ..., retry_after_ms:
// Some(500) }", or None when no delay is given. Texts such as expires_at go through the debug
// quoting helper, while envelopes have their own renderer.
std::string bridge_response_debug_text(const RealtimeBridgeResponse& response) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Both answers hold just expires_at, so they share a branch and differ in the name.
        if constexpr (std::is_same_v<V, BridgeRegistered> || std::is_same_v<V, BridgeQueued>) {
          out = std::is_same_v<V, BridgeQueued> ? "Queued" : "Registered";
          out.append(" { expires_at: ");
          append_debug_text(out, v.expires_at);
          out.append(" }");
        } else if constexpr (std::is_same_v<V, BridgeWithdrawn>) {
          out = "Withdrawn";
        } else if constexpr (std::is_same_v<V, BridgeApplication>) {
          out = "Application { envelope: " + bridge_envelope_debug_text(v.envelope) + " }";
        } else if constexpr (std::is_same_v<V, BridgeUnavailable>) {
          out = "Unavailable { reason: ";
          out.append(bridge_delivery_error_debug_name(v.reason));
          out.append(", retry_after_ms: ");
          out.append(v.retry_after_ms ? "Some(" + std::to_string(*v.retry_after_ms) + ")"
                                      : std::string("None"));
          out.append(" }");
        } else {
          // Takes whatever alternative is left, so a new answer type without frames fails to
          // compile until it gets a branch. An empty list gives "Drained { frames: [] }".
          out = "Drained { frames: [";
          for (std::size_t i = 0; i < v.frames.size(); ++i) {
            if (i > 0) {
              out.append(", ");
            }
            out.append(bridge_envelope_debug_text(v.frames[i]));
          }
          out.append("] }");
        }
      },
      response.value);
  return out;
}

core::Bytes bridge_registration_signed_bytes(const BridgeRegister& r) {
  auto out =
      signed_request_bytes(kBridgeRegistrationDomain, r.version, r.registration_id,
                           r.client_peer_id, r.node_peer_id, r.client_public_key, r.created_at);
  // Appended after the shared layout, so the end of the registration is signed too and cannot be
  // changed without a new signature.
  put_item(out, r.expires_at);
  return out;
}

core::Bytes bridge_withdrawal_signed_bytes(const BridgeWithdraw& r) {
  return signed_request_bytes(kBridgeWithdrawalDomain, r.version, r.registration_id,
                              r.client_peer_id, r.node_peer_id, r.client_public_key, r.created_at);
}

core::Bytes bridge_drain_signed_bytes(const BridgeDrain& r) {
  return signed_request_bytes(kBridgeDrainDomain, r.version, r.drain_id, r.client_peer_id,
                              r.node_peer_id, r.client_public_key, r.created_at);
}

// The signing node fills the client members and the bridge's peer id goes into node_peer_id. Peer
// id and public key both come from node_key, which is what lets the verifier match one to the
// other.
BridgeRegister build_bridge_registration(const crypto::Ed25519KeyPair& node_key,
                                         std::string bridge_peer_id,
                                         std::chrono::system_clock::time_point now) {
  BridgeRegister r;
  r.version = kBridgeEnvelopeVersion;
  r.registration_id = core::new_uuid_v4();
  r.client_peer_id = peer_id_of_ed25519(node_key.public_key());
  r.node_peer_id = std::move(bridge_peer_id);
  r.client_public_key = libp2p_ed25519_public_key(node_key.public_key());
  r.created_at = core::format_rfc3339(now);
  // Derived from the same `now` as created_at, so the two times are one registration lifetime
  // apart.
  r.expires_at = core::format_rfc3339(now + kBridgeRegistrationLifetime);
  // Signing comes last because the signed bytes read every other member; changing any of them
  // afterwards makes the signature invalid.
  r.signature = sign_digest(node_key, bridge_registration_signed_bytes(r));
  return r;
}

// The registration id comes from the caller instead of being generated, because it has to name a
// registration made earlier. There is no expires_at, so the shared layout is the whole signed
// text.
BridgeWithdraw build_bridge_withdrawal(const crypto::Ed25519KeyPair& node_key,
                                       std::string bridge_peer_id, std::string registration_id,
                                       std::chrono::system_clock::time_point now) {
  BridgeWithdraw r;
  r.version = kBridgeEnvelopeVersion;
  r.registration_id = std::move(registration_id);
  r.client_peer_id = peer_id_of_ed25519(node_key.public_key());
  r.node_peer_id = std::move(bridge_peer_id);
  r.client_public_key = libp2p_ed25519_public_key(node_key.public_key());
  r.created_at = core::format_rfc3339(now);
  r.signature = sign_digest(node_key, bridge_withdrawal_signed_bytes(r));
  return r;
}

BridgeDrain build_bridge_drain(const crypto::Ed25519KeyPair& node_key, std::string bridge_peer_id,
                               std::chrono::system_clock::time_point now) {
  BridgeDrain r;
  r.version = kBridgeEnvelopeVersion;
  // A new id for each drain, so two drains built for the same bridge at the same moment still sign
  // different bytes.
  r.drain_id = core::new_uuid_v4();
  r.client_peer_id = peer_id_of_ed25519(node_key.public_key());
  r.node_peer_id = std::move(bridge_peer_id);
  r.client_public_key = libp2p_ed25519_public_key(node_key.public_key());
  r.created_at = core::format_rfc3339(now);
  r.signature = sign_digest(node_key, bridge_drain_signed_bytes(r));
  return r;
}

// Checks that the key belongs to the claimed peer id and that it signed the bytes, reporting the
// first failure. The caller must lay out signed_bytes from the same request that the id and key
// were taken from. Version, times and node_peer_id are not examined here.
std::expected<void, BridgeEnvelopeError> verify_bridge_request_signature(
    std::string_view client_peer_id, core::ByteView client_public_key, core::ByteView signed_bytes,
    core::ByteView signature) {
  // Bounds the text before any parsing: 128 bytes are still parsed, 129 are refused.
  if (client_peer_id.size() > kMaxPeerIdText) {
    return std::unexpected(BridgeEnvelopeError::InvalidPeerId);
  }
  const auto peer = address::PeerId::parse(client_peer_id);
  if (!peer) {
    return std::unexpected(BridgeEnvelopeError::InvalidPeerId);
  }
  const auto key = address::PublicKey::from_protobuf(client_public_key);
  // Ties the key to the claimed id; without this a valid signature would prove only that some key
  // signed, not that this client did. A key that cannot be decoded gets the same error as a
  // mismatch.
  if (!key || !peer->matches(*key)) {
    return std::unexpected(BridgeEnvelopeError::PeerIdKeyMismatch);
  }
  // The bytes are hashed here, so callers pass the full layout; passing a digest would hash it
  // twice and the check would fail.
  if (!key->verify(crypto::sha256(signed_bytes), signature)) {
    return std::unexpected(BridgeEnvelopeError::InvalidSignature);
  }
  return {};
}

}  // namespace halvo::records
