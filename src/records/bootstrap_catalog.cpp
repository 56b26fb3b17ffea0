/*
 * Turns a catalogue of node records into the byte string that is signed, signs it with an Ed25519
 * identity, and maps the same types to JSON. The signing bytes are built by hand, separately from
 * the codec tables, so JSON member names and layout play no part in the signature. A catalogue's
 * bytes contain those of each record in turn, and signer and verifier must build them identically.
 * Two label functions at the end turn the origin of a catalogue into text.
 */
#include "records/bootstrap_catalog.h"

#include <algorithm>

#include "address/keys.h"
#include "core/base64.h"
#include "core/bytes.h"

namespace halvo::records {

using codec::field;
using codec::kOmit;
using codec::RecordTable;

namespace {

// The zero byte marks where a text of varying length ends, so "ab" then "c" differs from "a" then
// "bc".
void put_nul_text(core::Bytes& out, std::string_view text) {
  core::append_text(out, text);
  out.push_back(0);
}
// Writes the highest byte first, and as many bytes as U has: a 32-bit 258 uses shifts 24, 16, 8, 0
// and gives 00 00 01 02. The width follows the argument's type, so changing the type of a signed
// member changes the signed bytes.
template <class U>
void put_be(core::Bytes& out, U value) {
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
  }
}

}  // namespace

const RecordTable<BootstrapCatalog>& BootstrapCatalog::codec_table() {
  static const RecordTable<BootstrapCatalog> table{
      "BootstrapCatalog",
      {field<&BootstrapCatalog::catalog_type>("catalog_type"),
       field<&BootstrapCatalog::catalog_version>("catalog_version"),
       field<&BootstrapCatalog::created_at>("created_at"),
       field<&BootstrapCatalog::source_peer_id>("source_peer_id"),
       field<&BootstrapCatalog::source_fingerprint>("source_fingerprint", kOmit),
       field<&BootstrapCatalog::records>("records")}};
  return table;
}

std::string BootstrapCatalog::serialize() const {
  return codec::to_json(*this);
}
std::string BootstrapCatalog::serialize_pretty() const {
  return codec::to_json(*this, codec::JsonStyle::Pretty);
}

const RecordTable<SignedCatalog>& SignedCatalog::codec_table() {
  static const RecordTable<SignedCatalog> table{
      "SignedCatalog",
      {field<&SignedCatalog::catalog>("catalog"),
       field<&SignedCatalog::sender_public_key>("sender_public_key", kOmit),
       field<&SignedCatalog::sender_signature>("sender_signature", kOmit)}};
  return table;
}

std::string SignedCatalog::serialize() const {
  return codec::to_json(*this);
}
std::string SignedCatalog::serialize_pretty() const {
  return codec::to_json(*this, codec::JsonStyle::Pretty);
}
codec::CodecResult<SignedCatalog> SignedCatalog::deserialize(std::string_view text) {
  return codec::from_json<SignedCatalog>(text);
}

// The order of the segments and their tag bytes are part of the signed format; changing either
// makes existing signatures fail. The tags lie in 0xF9 to 0xFE, values that never occur in
// well-formed UTF-8 text.
core::Bytes bootstrap_node_record_signing_bytes(const BootstrapNodeRecord& record) {
  core::Bytes out;
  put_nul_text(out, record.peer_id);
  // Addresses go in as stored, so their order does count, unlike that of the capabilities.
  for (const auto& addr : record.multiaddrs) {
    put_nul_text(out, addr);
  }
  if (!record.capabilities.empty()) {
    // Sorted and deduplicated, so that order and repeats do not change the signature.
    std::vector<std::string> caps = record.capabilities;
    std::sort(caps.begin(), caps.end());
    // std::unique removes only neighbouring equals, so the sort must come first: b, a, b becomes
    // a, b.
    caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
    out.push_back(0xFB);
    for (const auto& cap : caps) {
      put_nul_text(out, cap);
    }
  }
  if (const auto& r = record.mailbox_retention) {
    out.push_back(0xFA);
    put_be(out, r->signal_ttl_seconds);
    put_be(out, r->message_ttl_seconds);
    put_be(out, r->max_pending_messages_per_recipient);
    put_be(out, r->max_message_blob_bytes);
  }
  if (!record.turn_endpoints.empty()) {
    out.push_back(0xFE);
    for (const auto& endpoint : record.turn_endpoints) {
      for (const auto& url : endpoint.urls) {
        put_nul_text(out, url);
      }
      // value_or keeps the member's own type, so the width stays the same when the priority is
      // absent and 0 is written.
      put_be(out, endpoint.priority.value_or(0));
      // Ends one endpoint, as the number of its urls varies.
      out.push_back(0xFD);
    }
  }
  if (const auto& meta = record.public_meta) {
    out.push_back(0xFC);
    put_nul_text(out, meta->name);
    put_nul_text(out, meta->title);
    put_nul_text(out, meta->info);
    // An absent url signs like an empty one, and an absent order below like 0.
    put_nul_text(out, meta->url.value_or(""));
    put_be(out, meta->order.value_or(0));
    out.push_back(0);
    put_nul_text(out, meta->cluster.value_or(""));
  }
  if (const auto& passport = record.passport_reference) {
    out.push_back(0xF9);
    put_nul_text(out, passport->kind);
    put_nul_text(out, passport->url);
    put_nul_text(out, passport->sha256);
    put_be(out, passport->cache_ttl_seconds);
    put_nul_text(out, passport->expires_at);
  }
  // The expiry comes last and has no zero byte; within a catalogue the 0xFF after each record ends
  // it.
  core::append_text(out, record.expires_at);
  return out;
}

core::Bytes bootstrap_catalog_signing_bytes(const BootstrapCatalog& catalog) {
  core::Bytes out;
  put_nul_text(out, catalog.catalog_type);
  put_be(out, catalog.catalog_version);
  put_nul_text(out, catalog.created_at);
  put_nul_text(out, catalog.source_peer_id);
  // Records are signed in list order, so reordering them calls for a new signature.
  for (const auto& record : catalog.records) {
    const auto bytes = bootstrap_node_record_signing_bytes(record);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(0xFF);
  }
  return out;
}

SignedCatalog sign_bootstrap_catalog(BootstrapCatalog catalog,
                                     const crypto::Ed25519KeyPair& identity) {
  // The signature has to be computed before the catalogue is moved into the result below.
  const auto signature = identity.sign(bootstrap_catalog_signing_bytes(catalog));
  const auto key = address::PublicKey::from_ed25519(identity.public_key()).to_protobuf();
  return SignedCatalog{std::move(catalog), core::base64_encode(key),
                       core::base64_encode(signature)};
}

std::string catalog_source_label(CatalogTrustSource source,
                                 const std::optional<std::string>& detail) {
  auto with = [&](std::string_view prefix, std::string_view bare) {
    return detail ? std::string(prefix) + *detail : std::string(bare);
  };
  switch (source) {
    case CatalogTrustSource::FileImport:
      return "file_import";
    case CatalogTrustSource::VerifiedContact:
    // Both kinds of peer share one source text; only catalog_trust_label tells them apart.
    case CatalogTrustSource::UnverifiedPeer:
      return with("peer:", "peer");
    case CatalogTrustSource::BootstrapNode:
      return with("node:", "node");
    case CatalogTrustSource::AccessBundle:
      return detail ? *detail : std::string("access_bundle");
    case CatalogTrustSource::LocalMdns:
      return with("mdns:", "mdns");
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "file_import";
}

std::string_view catalog_trust_label(CatalogTrustSource source) noexcept {
  switch (source) {
    case CatalogTrustSource::VerifiedContact:
      return "learned_from_verified_contact";
    case CatalogTrustSource::LocalMdns:
      return "local_mdns_learned";
    // File imports, bootstrap nodes and access bundles get the same label as an unverified peer.
    default:
      return "learned_from_unverified_peer";
  }
}

}  // namespace halvo::records
