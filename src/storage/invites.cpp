/*
 * Reads and writes invite texts. parse_invite_string cuts the text at its colons and picks the
 * parser by the second piece. The two unsigned forms end in legacy_card, while parse_v3 checks a
 * signed JSON payload before it fills the card. The parsers turn whatever their helpers report
 * into the one error from invalid(), so a caller learns only that the invite was refused.
 * build_invite_v3 produces the text that parse_v3 accepts, and both sides clean the routes with
 * clean_route_list.
 */
#include "storage/invites.h"

#include <unordered_set>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "codec/codec.h"
#include "core/base64.h"
#include "core/text.h"

namespace halvo::storage {
namespace {

core::AppError invalid() {
  return core::AppErrorKind::InvalidInviteString;
}

// The pieces are views into the argument, so its text must outlive them. Empty pieces are kept:
// "a::b" gives "a", "" and "b". That keeps field positions stable and lets join_colons restore a
// field that itself contains colons.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join_colons(std::span<const std::string_view> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back(':');
    }
    out.append(parts[i]);
  }
  return out;
}

bool is_multiaddr(std::string_view text) {
  return address::Multiaddr::parse(text).has_value();
}

// The exact length matters beyond validation: parse_v1 uses this as its test for which piece is
// the key, so shorter or longer base64 text must give none.
std::optional<core::Bytes> decode_key32(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes || bytes->size() != crypto::kEd25519PublicKeySize) {
    return std::nullopt;
  }
  return bytes;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For the two bytes C3 A9, C3
// masks to C0 and is counted, A9 masks to 80 and is not, so the count is 1. This holds only for
// valid UTF-8, which is why display_name_rule validates first.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++count;
    }
  }
  return count;
}

// Absent, null or empty gives no name; undecodable base64 or invalid UTF-8 refuses the invite;
// a trimmed name that is empty or longer than the limit gives no name.
core::Result<std::optional<std::string>> display_name_rule(
    const std::optional<std::string>& encoded) {
  if (!encoded || encoded->empty()) {
    return std::optional<std::string>();
  }
  auto bytes = core::base64_decode(*encoded);
  if (!bytes) {
    return core::fail(invalid());
  }
  const auto text = core::as_text(*bytes);
  if (!core::is_valid_utf8(text)) {
    return core::fail(invalid());
  }
  const auto trimmed = core::trim_unicode(text);
  const auto chars = scalar_count(trimmed);
  if (chars == 0 || chars > kInviteDisplayNameMaxChars) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trimmed));
}

ContactCard legacy_card(std::string version, std::string peer_id, std::string_view key_text,
                        core::ByteView key, std::vector<std::string> multiaddrs,
                        std::optional<std::string> name) {
  ContactCard card;
  card.version = std::move(version);
  card.legacy = true;
  card.peer_id = std::move(peer_id);
  card.public_key_base64 = std::string(key_text);
  card.fingerprint = crypto::public_key_fingerprint(key);
  // Must be read before the next line moves the vector away.
  card.routing_hint_count = multiaddrs.size();
  card.multiaddrs = std::move(multiaddrs);
  card.suggested_display_name = std::move(name);
  return card;
}

// The peer id and the fingerprint may contain colons here, so fields are found by landmarks: the
// first piece that decodes as a key, then the first later piece that starts with a slash. For
// "halvo:v1:P:K:aa:bb:/x" the key index is 3 and the address index 6, giving peer id "P",
// fingerprint "aa:bb" and address text "/x".
core::Result<ContactCard> parse_v1(std::span<const std::string_view> parts) {
  std::size_t key_index = 0;
  std::optional<core::Bytes> key;
  // Starting at 3 reserves piece 2 for the peer id, even if that piece would itself decode as a
  // key.
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if ((key = decode_key32(parts[i]))) {
      key_index = i;
      break;
    }
  }
  // At least one fingerprint piece and one address piece must follow the key. With 6 pieces and
  // the key at 3, 6 - 3 - 1 = 2 just passes. The subtraction cannot wrap, because the key index is
  // below the size.
  if (!key || parts.size() - key_index - 1 < 2) {
    return core::fail(invalid());
  }
  std::size_t address_index = 0;
  for (std::size_t i = key_index + 1; i < parts.size(); ++i) {
    if (parts[i].starts_with('/')) {
      address_index = i;
      break;
    }
  }
  // Zero can mean "not found" because the search starts after the key, at index 4 or later.
  if (address_index == 0) {
    return core::fail(invalid());
  }
  auto peer_id = join_colons(parts.subspan(2, key_index - 2));
  const auto fingerprint = join_colons(parts.subspan(key_index + 1, address_index - key_index - 1));
  // An address right after the key makes the fingerprint span zero pieces long, which is refused
  // here. A written fingerprint is otherwise dropped, since legacy_card computes its own.
  if (peer_id.empty() || fingerprint.empty()) {
    return core::fail(invalid());
  }
  // Addresses may contain colons too, so the remaining pieces are joined again before the list is
  // split at commas.
  auto addresses = parse_multiaddr_list(join_colons(parts.subspan(address_index)));
  if (!addresses) {
    return core::fail(invalid());
  }
  return legacy_card("v1", std::move(peer_id), parts[key_index], *key, std::move(*addresses),
                     std::nullopt);
}

core::Result<ContactCard> parse_v2(std::span<const std::string_view> parts) {
  // Fields sit at fixed positions: peer id 2, key 3, fingerprint 4, name 5, addresses from 6 on.
  // Unlike in parse_v1, a colon inside the peer id or fingerprint would shift the later fields.
  // Seven pieces is the least that makes index 6 exist.
  if (parts.size() < 7 || parts[2].empty() || parts[4].empty()) {
    return core::fail(invalid());
  }
  const auto key = decode_key32(parts[3]);
  if (!key) {
    return core::fail(invalid());
  }
  auto name = display_name_rule(std::string(parts[5]));
  if (!name) {
    return core::fail(invalid());
  }
  auto addresses = parse_multiaddr_list(join_colons(parts.subspan(6)));
  if (!addresses) {
    return core::fail(invalid());
  }
  return legacy_card("v2", std::string(parts[2]), parts[3], *key, std::move(*addresses),
                     std::move(*name));
}

core::Result<ContactCard> parse_v3(std::span<const std::string_view> parts) {
  // Base64 contains no colon, so a well-formed text has exactly these four pieces.
  if (parts.size() != 4) {
    return core::fail(invalid());
  }
  const auto payload_bytes = core::base64_decode(parts[2]);
  const auto signature = core::base64_decode(parts[3]);
  if (!payload_bytes || !signature) {
    return core::fail(invalid());
  }
  // The payload is an object; the record reader would also take the positional array form.
  const auto json = core::as_text(*payload_bytes);
  const auto first = json.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || json[first] != '{') {
    return core::fail(invalid());
  }
  auto payload = records::InviteV3Payload::deserialize(json);
  if (!payload) {
    return core::fail(invalid());
  }
  if (payload->v != 3 || payload->network_id != kInviteNetworkId || payload->peer_id.empty() ||
      payload->public_key.empty() || payload->fingerprint.empty()) {
    return core::fail(invalid());
  }
  if (!address::PeerId::parse(payload->peer_id)) {
    return core::fail(invalid());
  }
  const auto key = decode_key32(payload->public_key);
  // The written fingerprint must equal the computed one, so the card can take the payload's text
  // and still match its key.
  if (!key || crypto::public_key_fingerprint(*key) != payload->fingerprint) {
    return core::fail(invalid());
  }
  // Verifies the decoded bytes as received. Serializing the parsed record again could change
  // member order or spacing and break a good signature.
  if (!crypto::verify_ed25519_signature(*key, *payload_bytes, *signature)) {
    return core::fail(invalid());
  }
  auto name = display_name_rule(payload->display_name_b64);
  if (!name) {
    return core::fail(invalid());
  }
  auto routes = signed_direct_routes_from_routing(payload->routing);
  if (!routes) {
    return core::fail(invalid());
  }
  ContactCard card;
  card.version = "v3";
  card.legacy = false;
  card.peer_id = std::move(payload->peer_id);
  card.public_key_base64 = std::move(payload->public_key);
  card.fingerprint = std::move(payload->fingerprint);
  card.routing_hint_count = routes->size();
  card.multiaddrs = std::move(*routes);
  card.suggested_display_name = std::move(*name);
  return card;
}

}  // namespace

// The prefix and version are compared exactly and the text is not trimmed, so a leading space or
// "V3" is refused. The size check comes first because it makes the indexed reads valid.
core::Result<ContactCard> parse_invite_string(std::string_view invite) {
  const auto parts = split_colons(invite);
  if (parts.size() < 4 || parts[0] != "halvo") {
    return core::fail(invalid());
  }
  if (parts[1] == "v1") {
    return parse_v1(parts);
  }
  if (parts[1] == "v2") {
    return parse_v2(parts);
  }
  if (parts[1] == "v3") {
    return parse_v3(parts);
  }
  return core::fail(invalid());
}

// One bad entry refuses the whole list rather than being skipped. An empty result is a success,
// unlike in parse_multiaddr_list.
core::Result<std::vector<std::string>> clean_route_list(std::span<const std::string> texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    const auto trimmed = core::trim_unicode(text);
    if (trimmed.empty()) {
      continue;
    }
    if (!is_multiaddr(trimmed)) {
      return core::fail(invalid());
    }
    // The set only answers whether the text is new; the vector keeps the order. With valid
    // addresses A and B, the input " A ", "B", "A", "" gives A, B. Comparison is by trimmed text,
    // so two spellings of one address both stay.
    if (seen.emplace(trimmed).second) {
      out.emplace_back(trimmed);
    }
  }
  return out;
}

// With valid addresses A and B, "A, ,B," splits into "A", " ", "B" and "", and gives A, B. The
// last piece has no comma after it, so it is taken to the end of the text before the loop stops.
core::Result<std::vector<std::string>> parse_multiaddr_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(',', start);
    const auto piece = core::trim_unicode(
        text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (!piece.empty()) {
      if (!is_multiaddr(piece)) {
        return core::fail(invalid());
      }
      out.emplace_back(piece);
    }
    if (pos == std::string_view::npos) {
      break;
    }
    start = pos + 1;
  }
  if (out.empty()) {
    return core::fail(invalid());
  }
  return out;
}

core::Result<std::vector<std::string>> signed_direct_routes_from_routing(
    const std::optional<records::InviteV3Routing>& routing) {
  // An unknown kind is not an error: the invite still parses, with no routes and a hint count of
  // 0.
  if (!routing || routing->kind != kSignedDirectRoutesKind || !routing->payload) {
    return std::vector<std::string>();
  }
  const auto bytes = core::base64_decode(*routing->payload);
  if (!bytes) {
    return core::fail(invalid());
  }
  // The record reader fills a missing "multiaddrs" with the empty list; the member is required
  // here, so its presence is checked on the generic value first.
  const auto value = codec::parse_json_value(core::as_text(*bytes));
  if (!value || !value->is_map() || value->find("multiaddrs") == nullptr) {
    return core::fail(invalid());
  }
  auto payload = records::InviteV3RoutePayload::deserialize(*bytes);
  if (!payload) {
    return core::fail(invalid());
  }
  return clean_route_list(payload->multiaddrs);
}

core::Result<std::string> build_invite_v3(const crypto::Ed25519KeyPair& signing_key,
                                          std::string_view peer_id, std::string_view public_key,
                                          std::string_view fingerprint,
                                          std::string_view display_name,
                                          std::span<const std::string> routes) {
  // Cleaning comes first, so a bad route fails before anything is signed.
  HALVO_TRY_ASSIGN(auto cleaned, clean_route_list(routes));
  records::InviteV3Payload payload;
  payload.v = 3;
  payload.network_id = std::string(kInviteNetworkId);
  payload.peer_id = std::string(peer_id);
  payload.public_key = std::string(public_key);
  payload.fingerprint = std::string(fingerprint);
  const auto name = core::trim_unicode(display_name);
  if (!name.empty()) {
    payload.display_name_b64 = core::base64_encode(core::as_bytes(name));
  }
  if (!cleaned.empty()) {
    records::InviteV3RoutePayload route_payload{std::move(cleaned)};
    const auto route_json = codec::to_json(route_payload);
    payload.routing =
        records::InviteV3Routing{std::string(kSignedDirectRoutesKind),
                                 core::base64_encode(core::as_bytes(route_json)), std::nullopt};
  }
  const auto json = codec::to_json(payload);
  // The signature and the encoded payload must come from this same string, because parse_v3
  // verifies the exact bytes it decodes.
  const auto signature = crypto::sign_text_ed25519(signing_key, core::as_bytes(json));
  return "halvo:v3:" + core::base64_encode(core::as_bytes(json)) + ":" + signature;
}

}  // namespace halvo::storage
