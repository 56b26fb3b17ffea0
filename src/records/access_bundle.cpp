/*
 * Maps access bundles and their bridges to JSON through codec tables, builds the bytes an issuer
 * signs, and holds the checks a bundle goes through. The checks are separate calls:
 * parse_access_bundle tests form, version, network and bridge count, but neither the signature nor
 * the expiry against a clock, so a caller also needs verify_access_bundle_signature and
 * access_bundle_expired. The signed bytes contain the serialized bridges and catalogue, which ties
 * signatures to the JSON form the tables give.
 */
#include "records/access_bundle.h"

#include <algorithm>

#include "address/keys.h"
#include "core/base64.h"
#include "core/bytes.h"
#include "core/hex.h"
#include "core/time.h"
#include "crypto/sha256.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

// serialize() works from this table and its text goes into the signed bytes, so renaming a member
// here makes signatures over bundles with bridges stop verifying.
const RecordTable<PrivateBridgeDescriptor>& PrivateBridgeDescriptor::codec_table() {
  using D = PrivateBridgeDescriptor;
  static const RecordTable<D> table{
      "PrivateBridgeDescriptor",
      {field<&D::peer_id>("peer_id"), field<&D::multiaddrs>("multiaddrs"),
       field<&D::expires_at>("expires_at"),
       field<&D::transport_capabilities>("transport_capabilities", kOmit | kDefault),
       field<&D::trust_label>("trust_label", kOmit | kDefault),
       field<&D::notes>("notes", kOmit | kDefault)}};
  return table;
}

std::string PrivateBridgeDescriptor::serialize() const {
  return codec::to_json(*this);
}

std::string PrivateBridgeDescriptor::serialize_pretty() const {
  return codec::to_json(*this, codec::JsonStyle::Pretty);
}

const RecordTable<HalvoAccessBundleV1>& HalvoAccessBundleV1::codec_table() {
  using B = HalvoAccessBundleV1;
  // private_bridges has kDefault without kOmit: it may be missing when read, but is written even
  // when the list is empty.
  static const RecordTable<B> table{
      "HalvoAccessBundleV1",
      {field<&B::hlb_version>("hlb_version"), field<&B::network_id>("network_id"),
       field<&B::bundle_expires_at>("bundle_expires_at"),
       field<&B::issuer_libp2p_public_key_b64>("issuer_libp2p_public_key_b64", kOmit | kDefault),
       field<&B::issuer_signature_b64>("issuer_signature_b64", kOmit | kDefault),
       field<&B::signed_official_catalog>("signed_official_catalog", kOmit | kDefault),
       field<&B::private_bridges>("private_bridges", kDefault),
       field<&B::encrypted_payload_b64>("encrypted_payload_b64", kOmit | kDefault),
       field<&B::local_comment>("local_comment", kOmit | kDefault)}};
  return table;
}

std::string HalvoAccessBundleV1::serialize_pretty() const {
  return codec::to_json(*this, codec::JsonStyle::Pretty);
}

codec::CodecResult<HalvoAccessBundleV1> HalvoAccessBundleV1::deserialize(std::string_view text) {
  return codec::from_json<HalvoAccessBundleV1>(text);
}

core::Bytes access_bundle_signing_bytes(const HalvoAccessBundleV1& bundle) {
  core::Bytes out;
  core::append_text(out, "halvo-access-bundle-v1");
  out.push_back(0);
  // Highest byte first, so version 1 becomes 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>((bundle.hlb_version >> shift) & 0xFFU));
  }
  core::append_text(out, bundle.network_id);
  out.push_back(0);
  core::append_text(out, bundle.bundle_expires_at);
  out.push_back(0);
  if (bundle.signed_official_catalog) {
    out.push_back(0x01);
    core::append_text(out, bundle.signed_official_catalog->serialize());
  } else {
    out.push_back(0x00);
  }
  // Sorted so that the order in which a holder lists the bridges does not matter; std::string
  // compares its bytes as unsigned char.
  std::vector<const PrivateBridgeDescriptor*> sorted;
  sorted.reserve(bundle.private_bridges.size());
  for (const auto& bridge : bundle.private_bridges) {
    sorted.push_back(&bridge);
  }
  // Only the pointers are sorted; the bundle keeps its order. Bridges with equal peer ids stay as
  // listed, so swapping two of those does change the signed bytes.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->peer_id < b->peer_id; });
  out.push_back(0xFE);
  out.push_back('[');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    core::append_text(out, sorted[i]->serialize());
  }
  out.push_back(']');
  // The payload comes last, so its absence needs no marker of its own. A payload that is present
  // but empty still adds the 0xFD byte.
  if (bundle.encrypted_payload_b64) {
    out.push_back(0xFD);
    core::append_text(out, *bundle.encrypted_payload_b64);
  }
  return out;
}

core::Result<HalvoAccessBundleV1> parse_access_bundle(std::string_view text) {
  auto bundle = HalvoAccessBundleV1::deserialize(text);
  // The expiry only has to be readable here; a date in the past passes. Each of these failures
  // gives the same error kind.
  if (!bundle || bundle->hlb_version != kAccessBundleVersion ||
      bundle->network_id != kAccessBundleNetwork ||
      !core::parse_rfc3339(bundle->bundle_expires_at) ||
      bundle->private_bridges.size() > kMaxAccessBundleBridges) {
    return core::fail(core::AppErrorKind::InvalidAccessBundle);
  }
  return std::move(*bundle);
}

// The signed bytes are rebuilt from the parsed fields, not taken from the received text, so the
// layout of the JSON does not affect the result. Success also covers a bundle without an issuer; a
// caller that needs one has to look at the key member.
core::Result<void> verify_access_bundle_signature(const HalvoAccessBundleV1& bundle) {
  const auto& key_b64 = bundle.issuer_libp2p_public_key_b64;
  const auto& signature_b64 = bundle.issuer_signature_b64;
  if (!key_b64 && !signature_b64) {
    return {};
  }
  if (!key_b64 || !signature_b64) {
    return core::fail(core::AppErrorKind::InvalidAccessBundle);
  }
  auto key_bytes = core::base64_decode(*key_b64);
  auto signature = core::base64_decode(*signature_b64);
  if (!key_bytes || !signature) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  auto key = address::PublicKey::from_protobuf(*key_bytes);
  if (!key || !key->verify(access_bundle_signing_bytes(bundle), *signature)) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return {};
}

std::optional<std::string> access_bundle_issuer_fingerprint(const HalvoAccessBundleV1& bundle) {
  if (!bundle.issuer_libp2p_public_key_b64) {
    return std::nullopt;
  }
  auto key = core::base64_decode(*bundle.issuer_libp2p_public_key_b64);
  if (!key) {
    return std::nullopt;
  }
  // The hash runs over the decoded bytes without parsing them as a key or checking the signature.
  // Its first 8 bytes give the 16 hex digits.
  const auto digest = crypto::sha256(*key);
  return core::hex_encode(core::ByteView(digest.data(), 8));
}

bool access_bundle_expired(const HalvoAccessBundleV1& bundle,
                           std::chrono::system_clock::time_point now) {
  const auto expires = core::parse_rfc3339(bundle.bundle_expires_at);
  return !expires || *expires <= now;
}

}  // namespace halvo::records
