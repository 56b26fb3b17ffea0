/*
 * Builds the signed JSON body for a helper request and finds the HTTPS URL to send it to.
 * sign_helper_request takes the domain of the request kind, encodes the public key, clamps the
 * time, hashes these with the inner JSON and signs the hash. The hash and serialize_json have to
 * use the same field values, because a receiver can rebuild the hash only from what the body
 * carries.
 */
#include "p2p/link/signed_helper_request.h"

#include <fmt/format.h>

#include "codec/json_writer.h"
#include "core/base64.h"
#include "crypto/sha256.h"

namespace halvo::p2p {

// The returned reference stays valid for the whole run, since the entries are function statics
// over string literals. Mailbox leaves the switch and shares the final return, so a new kind needs
// its own case or it would be signed under the mailbox domain.
const HelperRequestKindInfo& helper_request_kind_info(HelperRequestKind kind) {
  static const HelperRequestKindInfo kPresence{"/presence", "halvo-presence-http/1",
                                               "presence HTTP signing failed"};
  static const HelperRequestKindInfo kRouteQuery{"/route-query", "halvo-route-query-http/1",
                                                 "route-query HTTP signing failed"};
  static const HelperRequestKindInfo kMailbox{"/mailbox", "halvo-mailbox-http/1",
                                              "mailbox HTTP request signing failed"};
  switch (kind) {
    case HelperRequestKind::Presence:
      return kPresence;
    case HelperRequestKind::RouteQuery:
      return kRouteQuery;
    case HelperRequestKind::Mailbox:
      break;
  }
  return kMailbox;
}

std::string SignedHttpRequest::serialize_json() const {
  std::string out;
  // Only a starting capacity; the string grows when the key and signature need more.
  out.reserve(128 + request_json.size());
  out += "{\"public_key\":";
  codec::append_json_string(out, public_key);
  out += fmt::format(",\"timestamp_unix_seconds\":{},\"signature\":", timestamp_unix_seconds);
  codec::append_json_string(out, signature);
  out += ",\"request\":";
  // Inserted as it stands, neither quoted nor reformatted: the signature covers exactly these
  // bytes, so even a changed space would break it.
  out += request_json;
  out += '}';
  return out;
}

bool is_websocket_tls_address(const address::Multiaddr& addr) {
  const std::string text = addr.to_string();
  return text.find("/tls/ws") != std::string::npos || text.find("/wss") != std::string::npos;
}

std::optional<std::string> helper_https_url(std::span<const address::Multiaddr> addrs,
                                            std::string_view path) {
  using address::Protocol;
  for (const auto& addr : addrs) {
    if (!is_websocket_tls_address(addr))
      continue;
    const auto components = addr.components();
    bool port_443 = false;
    for (const auto& c : components)
      port_443 = port_443 || (c.protocol == Protocol::Tcp && c.number() == 443u);
    // The URL carries no port, so only the HTTPS default can be accepted. An address with port 443
    // but no DNS name falls through to the next one.
    if (!port_443)
      continue;
    for (const auto& c : components) {
      if (c.protocol == Protocol::Dns || c.protocol == Protocol::Dns4 ||
          c.protocol == Protocol::Dns6)
        return "https://" + c.value_text() + std::string(path);
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, 32> signed_helper_request_digest(std::string_view domain,
                                                          std::string_view public_key,
                                                          std::uint64_t timestamp,
                                                          std::string_view request_json) {
  core::Bytes input;
  // The 11 extra bytes are three zero separators and eight timestamp bytes.
  input.reserve(domain.size() + public_key.size() + request_json.size() + 11);
  auto append = [&](std::string_view t) { input.insert(input.end(), t.begin(), t.end()); };
  append(domain);
  // The separator keeps field borders distinct: without it "ab" then "c" would hash like "a" then
  // "bc".
  input.push_back(0);
  append(public_key);
  input.push_back(0);
  // Writes the highest byte first on every machine: 258 becomes six zero bytes, then 1, then 2.
  for (int shift = 56; shift >= 0; shift -= 8)
    input.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  input.push_back(0);
  append(request_json);
  const auto digest = crypto::sha256(input);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

core::Result<SignedHttpRequest> sign_helper_request(HelperRequestKind kind,
                                                    const libp2p::Keypair& identity,
                                                    std::string request_json,
                                                    std::chrono::system_clock::time_point now) {
  const auto& info = helper_request_kind_info(kind);
  SignedHttpRequest signed_request;
  signed_request.public_key = core::base64_encode(identity.public_key().to_protobuf());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Clamped before the unsigned cast below, where -5 would wrap to a huge number.
  signed_request.timestamp_unix_seconds = seconds < 0 ? 0 : seconds;
  const auto digest = signed_helper_request_digest(
      info.domain, signed_request.public_key,
      static_cast<std::uint64_t>(signed_request.timestamp_unix_seconds), request_json);
  const auto signature = identity.ed25519().sign(digest);
  signed_request.signature = core::base64_encode(signature);
  // Moved only now, because the digest above still had to read the text.
  signed_request.request_json = std::move(request_json);
  return signed_request;
}

}  // namespace halvo::p2p
