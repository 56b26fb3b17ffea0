/*
 * Decides whether a helper-node record or a received catalogue is acceptable, from the values and
 * the caller's clock alone. Record validation goes from header and counts to the parsed addresses
 * and TURN urls, then the expiry and passport reference, and reaches the signature last. The
 * catalogue check tests the header before the sender. Both end in the same key check, which ties a
 * key to the expected peer id before its signature counts.
 */
#include "records/catalog_checks.h"

#include <array>
#include <cctype>
#include <optional>

#include "address/keys.h"
#include "address/multiaddr.h"
#include "core/base64.h"
#include "core/time.h"

namespace halvo::records {
namespace {

// Indexed by the enumerator's numeric value, so the order must match BootstrapRecordRejection
// entry for entry; a value added to only one of them shifts later texts or indexes past the end.
constexpr std::array<std::string_view, 16> kRejectionTexts = {"wrong_record_type",
                                                              "unsupported_record_version",
                                                              "missing_peer_id",
                                                              "invalid_peer_id",
                                                              "too_many_multiaddrs",
                                                              "too_many_turn_endpoints",
                                                              "empty_multiaddrs",
                                                              "invalid_multiaddr",
                                                              "too_many_capabilities",
                                                              "invalid_capability",
                                                              "invalid_turn_url",
                                                              "peer_id_mismatch",
                                                              "expired",
                                                              "invalid_expires_at",
                                                              "invalid_signature",
                                                              "invalid_passport_reference"};

// Unicode white space in UTF-8: the ASCII and Latin-1 ones, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool has_unicode_space(std::string_view text) {
  // Read as unsigned bytes: where plain char is signed, a lead byte such as 0xC2 would be negative
  // and match none of the tests.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Stepping by single bytes is enough, because in valid UTF-8 these lead bytes never occur inside
  // another character.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      return true;
    }
    // C2 85 is U+0085 and C2 A0 is U+00A0. The length test comes first so that a sequence cut off
    // at the end is not read past.
    if (c == 0xC2 && i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0)) {
      return true;
    }
    if (c == 0xE1 && i + 2 < n && p[i + 1] == 0x9A && p[i + 2] == 0x80) {
      return true;
    }
    if (c == 0xE2 && i + 2 < n) {
      const unsigned char b = p[i + 1];
      const unsigned char d = p[i + 2];
      // The third byte picks the character: 80 to 8A give U+2000 to U+200A, so E2 80 8B (U+200B,
      // zero width) does not count as a space.
      if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) {
        return true;
      }
      if (b == 0x81 && d == 0x9F) {
        return true;
      }
    }
    if (c == 0xE3 && i + 2 < n && p[i + 1] == 0x80 && p[i + 2] == 0x80) {
      return true;
    }
  }
  return false;
}

// Returns a view into the caller's text, empty when the input is all blanks.
std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The key of a "public key + signature" pair and whether it signs `message`; the peer id the key
// derives must be `owner`.
bool key_signs(std::string_view key_b64, std::string_view signature_b64,
               const address::PeerId& owner, core::ByteView message) {
  auto key_bytes = core::base64_decode(key_b64);
  if (!key_bytes) {
    return false;
  }
  auto key = address::PublicKey::from_protobuf(*key_bytes);
  // The key arrives beside the data it signs, so a good signature means nothing until the key is
  // shown to derive the owner's peer id.
  if (!key || address::PeerId::from_public_key(*key) != owner) {
    return false;
  }
  auto signature = core::base64_decode(signature_b64);
  return signature && key->verify(message, *signature);
}

}  // namespace

std::string_view rejection_text(BootstrapRecordRejection rejection) noexcept {
  return kRejectionTexts[static_cast<std::size_t>(rejection)];
}

bool is_valid_capability_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool is_valid_turn_url(std::string_view url) {
  std::string lower(url);
  // Only ASCII letters are folded, independent of locale and without changing the length, so the
  // 256-byte limit still measures the original text. "TURNS:h?Transport=TCP" becomes
  // "turns:h?transport=tcp" and passes; "turn:h" fails for want of a transport.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const std::string_view text = lower;
  if (!(text.starts_with("turn:") || text.starts_with("turns:")) || text.size() > 256) {
    return false;
  }
  if (has_unicode_space(text)) {
    return false;
  }
  for (std::string_view param :
       {"?transport=udp", "?transport=tcp", "&transport=udp", "&transport=tcp"}) {
    if (text.find(param) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool check_passport_reference(const PassportReferenceV2& reference,
                              std::string_view record_expires_at,
                              std::chrono::system_clock::time_point now) {
  if (reference.kind != "external_json") {
    return false;
  }
  const auto url = trim_ascii_space(reference.url);
  if (url.size() < 9 || url.size() > 512 || !url.starts_with("https://") ||
      has_unicode_space(url)) {
    return false;
  }
  if (reference.sha256.size() != 64) {
    return false;
  }
  for (const char c : reference.sha256) {
    // The cast matters: isxdigit is undefined for negative values other than EOF. Both letter
    // cases are accepted.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Five minutes to seven days, both ends included.
  if (reference.cache_ttl_seconds < 300 || reference.cache_ttl_seconds > 604800) {
    return false;
  }
  const auto expires = core::parse_rfc3339(reference.expires_at);
  const auto record_expires = core::parse_rfc3339(record_expires_at);
  // Expiry equal to now fails, while expiry equal to the record's passes. The optionals are tested
  // before they are dereferenced.
  return expires && *expires > now && record_expires && *expires <= *record_expires;
}

std::expected<address::PeerId, BootstrapRecordRejection> validate_bootstrap_node_record(
    const BootstrapNodeRecord& record, std::chrono::system_clock::time_point now) {
  using enum BootstrapRecordRejection;
  auto refuse = [](BootstrapRecordRejection r) { return std::unexpected(r); };
  if (record.record_type != kBootstrapNodeRecordType) {
    return refuse(WrongRecordType);
  }
  if (record.record_version != 1 && record.record_version != 2) {
    return refuse(UnsupportedRecordVersion);
  }
  // One comparison covers both directions: version 2 must carry a passport reference and version 1
  // must not.
  if ((record.record_version == 2) != record.passport_reference.has_value()) {
    return refuse(InvalidPassportReference);
  }
  if (record.peer_id.empty()) {
    return refuse(MissingPeerId);
  }
  auto peer = address::PeerId::parse(record.peer_id);
  if (!peer) {
    return refuse(InvalidPeerId);
  }
  if (record.multiaddrs.empty()) {
    return refuse(EmptyMultiaddrs);
  }
  if (record.multiaddrs.size() > kMaxRecordMultiaddrs) {
    return refuse(TooManyMultiaddrs);
  }
  if (record.turn_endpoints.size() > kMaxRecordTurnEndpoints) {
    return refuse(TooManyTurnEndpoints);
  }
  if (record.capabilities.size() > kMaxRecordCapabilities) {
    return refuse(TooManyCapabilities);
  }
  for (const auto& cap : record.capabilities) {
    if (!is_valid_capability_name(cap)) {
      return refuse(InvalidCapability);
    }
  }
  for (const auto& text : record.multiaddrs) {
    auto addr = address::Multiaddr::parse(text);
    if (!addr) {
      return refuse(InvalidMultiaddr);
    }
    // The last /p2p/ component names the node itself; a relayed address names its relay first.
    std::optional<address::PeerId> last;
    // Kept apart from `last` to tell two failures apart: no p2p component gives InvalidMultiaddr,
    // while a final one whose id cannot be read leaves `last` empty and gives PeerIdMismatch.
    bool has_p2p = false;
    for (const auto& component : addr->components()) {
      if (component.protocol == address::Protocol::P2p) {
        has_p2p = true;
        auto named = component.peer_id();
        // Each p2p component overwrites the one before, so with relay R ahead of node N, `last`
        // ends as N.
        last = named ? std::optional<address::PeerId>(std::move(*named)) : std::nullopt;
      }
    }
    if (!has_p2p) {
      return refuse(InvalidMultiaddr);
    }
    if (!last || *last != *peer) {
      return refuse(PeerIdMismatch);
    }
  }
  for (const auto& endpoint : record.turn_endpoints) {
    // A record may have no TURN endpoints, but one that is listed needs 1 to 4 urls.
    if (endpoint.urls.empty() || endpoint.urls.size() > kMaxTurnUrls) {
      return refuse(InvalidTurnUrl);
    }
    for (const auto& url : endpoint.urls) {
      if (!is_valid_turn_url(url)) {
        return refuse(InvalidTurnUrl);
      }
    }
  }
  const auto expires = core::parse_rfc3339(record.expires_at);
  if (!expires) {
    return refuse(InvalidExpiresAt);
  }
  // A record expiring exactly now still passes here, although a passport reference with that same
  // expiry is refused below.
  if (*expires < now) {
    return refuse(Expired);
  }
  if (record.passport_reference &&
      !check_passport_reference(*record.passport_reference, record.expires_at, now)) {
    return refuse(InvalidPassportReference);
  }
  // `peer` was parsed from the record's own peer_id, so a key belonging to another node is refused
  // even if its signature verifies.
  if (record.public_key && record.signature &&
      !key_signs(*record.public_key, *record.signature, *peer,
                 bootstrap_node_record_signing_bytes(record))) {
    return refuse(InvalidSignature);
  }
  return std::move(*peer);
}

core::Result<void> verify_signed_catalog(const SignedCatalog& signed_catalog) {
  const auto& catalog = signed_catalog.catalog;
  if (catalog.catalog_type != kBootstrapCatalogType ||
      catalog.catalog_version != kBootstrapCatalogVersion) {
    return core::fail(core::AppErrorKind::InvalidBootstrapCatalog);
  }
  // An unsigned catalogue succeeds here without its source peer id being parsed. Past this point
  // both sender members are dereferenced untested, so is_signed() must imply that both are
  // present.
  if (!signed_catalog.is_signed()) {
    return {};
  }
  // A source that does not parse ends in InvalidSignature too; the short-circuit below keeps it
  // from being dereferenced.
  auto source = address::PeerId::parse(catalog.source_peer_id);
  // The derived peer id's text must equal the source text byte for byte.
  if (!source || source->to_string() != catalog.source_peer_id ||
      !key_signs(*signed_catalog.sender_public_key, *signed_catalog.sender_signature, *source,
                 bootstrap_catalog_signing_bytes(catalog))) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return {};
}

}  // namespace halvo::records
