/*
 * Fetches a node's passport over HTTPS and accepts it when its hash, owner, expiry and signature
 * all hold. passport_fetch drives the work: it asks the cache first, then takes the URL apart,
 * screens the host's addresses, calls the transport and verifies the body step by step. The first
 * failing step ends the call with an error, and the cache is written after the last check. The
 * resolver, transport, cache and clock come in through PassportFetchEnv; the process-wide
 * transport and cache are function-local statics, and the cache guards its entries with a mutex.
 */
#include "api/passport_fetch.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <memory>

#include "address/keys.h"
#include "address/peer_id.h"
#include "api/http_reason_phrase.h"
#include "api/proxy_probe.h"
#include "core/base64.h"
#include "core/c_handle.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "p2p/base/https_client.h"

namespace halvo::api {
namespace {

using core::AppErrorKind;

// For failures up to and including the receipt of the body: URL, address, request, status, type
// and size. What the received bytes themselves get wrong goes through rejected().
std::unexpected<core::AppError> fetch_failed(std::string detail) {
  return core::fail(core::AppError(AppErrorKind::NodePassportFetchFailed, std::move(detail)));
}
std::unexpected<core::AppError> rejected(std::string detail) {
  return core::fail(core::AppError(AppErrorKind::NodePassportRejected, std::move(detail)));
}

// Changes A to Z and leaves other bytes alone, independent of the locale. Hash keys, URL schemes
// and media types are compared in this form.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Packs the octets with the first one highest, the same host-order layout as Asio's to_uint(), so
// v4(10, 0, 0, 0) is 0x0A000000.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

bool is_non_public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<Range, 14> kRanges = {{
      {v4(0, 0, 0, 0), 8},
      {v4(10, 0, 0, 0), 8},
      {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4},
  }};
  for (const auto& range : kRanges) {
    if (in_v4(a, range.net, range.bits)) {
      return true;
    }
  }
  return false;
}

// Works on the 16 bytes in network order. Forms that embed an IPv4 address are decided by that
// address, so an internal IPv4 target cannot pass by being written as IPv6.
bool is_non_public_v6(const boost::asio::ip::address_v6::bytes_type& b) {
  const auto last_v4 = [&] {
    return (static_cast<std::uint32_t>(b[12]) << 24) | (static_cast<std::uint32_t>(b[13]) << 16) |
           (static_cast<std::uint32_t>(b[14]) << 8) | static_cast<std::uint32_t>(b[15]);
  };
  // Bytes 0 to 14 all zero leaves the last byte to tell :: and ::1 from the rest.
  bool zero_to_14 = true;
  for (int i = 0; i < 15; ++i) {
    zero_to_14 = zero_to_14 && b[i] == 0;
  }
  if (zero_to_14 && (b[15] == 0 || b[15] == 1)) {
    return true;  // :: and ::1
  }
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10; ++i) {
    mapped = mapped && b[i] == 0;
  }
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0 &&
                     b[5] == 0 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0 && b[10] == 0 &&
                     b[11] == 0;
  if (mapped || nat64) {
    return is_non_public_v4(last_v4());
  }
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
    return true;  // fe80::/10
  }
  // Masking with 0xFE drops the lowest bit of the first byte, so 0xFC and 0xFD both match.
  if (b[0] == 0xFF || (b[0] & 0xFE) == 0xFC) {
    return true;  // ff00::/8, fc00::/7
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) {
    return true;  // 2001:db8::/32
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && (b[3] & 0xF0) == 0x10) {
    return true;  // 2001:10::/28
  }
  return b[0] == 0x01 && b[1] == 0x00;  // 100::/16
}

using Url = core::CHandle<CURLU, curl_url_cleanup>;

// Copies one part of the URL and releases curl's own string. A part the URL does not contain is
// nullopt: with no flags given, curl does not fill in a default port, so passport_fetch can tell
// an absent port or user from a given one.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The media type: the header's value lower-cased, cut at ";" and trimmed; empty when absent or
// when it holds a byte other than tab or visible ASCII.
std::string media_type(const std::optional<std::string>& header) {
  // An example: "Application/JSON; charset=utf-8" becomes "application/json". An empty result
  // fails the "json" suffix test in passport_fetch, so a missing header is refused as well.
  if (!header) {
    return {};
  }
  for (const char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) {
      return {};
    }
  }
  std::string lower = ascii_lower(*header);
  lower = lower.substr(0, lower.find(';'));
  return std::string(core::trim_ascii(lower));
}

// The initializer is positional: its order must follow the declaration of NodePassportView, and a
// new field has to be added in both places and in codec_table().
NodePassportView view_of(const records::NodePassport& p, bool from_cache) {
  return NodePassportView{p.display_name, p.description, p.operator_kind, p.visibility,
                          p.region,       p.cluster,     p.capacity_tier, p.capabilities,
                          p.stats_policy, p.created_at,  p.expires_at,    from_cache};
}

// Turns a PassportRequest into one HTTPS GET with fixed limits on size and time. The settings are
// filled in the constructor and stay unchanged across calls.
class HttpsPassportTransport final : public PassportTransport {
 public:
  explicit HttpsPassportTransport(std::optional<std::filesystem::path> ca_file) {
    settings_.max_answer_bytes = kMaxPassportBytes;
    settings_.connect_timeout = std::chrono::seconds(5);
    settings_.total_timeout = std::chrono::seconds(10);
    settings_.ca_file = std::move(ca_file);
  }

  core::Result<PassportAnswer> get(const PassportRequest& request) override {
    p2p::HttpCall call;
    call.url = request.url;
    call.post = false;
    // The value of this header comes back in `captured` and becomes the answer's content type,
    // which passport_fetch tests.
    call.captured_header = "content-type";
    call.headers = {"Accept: application/json", "User-Agent: halvo-passport-fetch"};
    // The connection goes to the address that was checked as public, not to a second lookup (a
    // host given as an address is not looked up at all).
    if (!request.address.empty() && request.host != request.address) {
      call.pinned = p2p::HttpCall::PinnedAddress{request.host, request.port, request.address};
    }
    p2p::HttpsFailure failure;
    auto answer = p2p::http_call(call, settings_, &failure);
    if (!answer) {
      if (failure.too_large) {
        return fetch_failed("response too large");
      }
      return fetch_failed("request failed: " + answer.error().detail());
    }
    // The content length is left unset, as the size limit was already given to http_call through
    // settings_; passport_fetch still measures the body itself.
    return PassportAnswer{answer->status, std::move(answer->captured), std::nullopt,
                          std::move(answer->body)};
  }

 private:
  p2p::HttpsSettings settings_;
};

}  // namespace

const codec::RecordTable<NodePassportView>& NodePassportView::codec_table() {
  using codec::field;
  using V = NodePassportView;
  static const codec::RecordTable<V> table{
      "NodePassportView",
      {field<&V::display_name>("display_name"), field<&V::description>("description"),
       field<&V::operator_kind>("operator_kind"), field<&V::visibility>("visibility"),
       field<&V::region>("region"), field<&V::cluster>("cluster"),
       field<&V::capacity_tier>("capacity_tier"), field<&V::capabilities>("capabilities"),
       field<&V::stats_policy>("stats_policy"), field<&V::created_at>("created_at"),
       field<&V::expires_at>("expires_at"), field<&V::from_cache>("from_cache")}};
  return table;
}

// Accepts IPv4 and IPv6 text. Text that does not parse gives false too, so false alone does not
// prove that `text` is an address; passport_fetch asks about the host once it has parsed as one.
bool is_non_public_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) {
    return false;
  }
  if (address.is_v4()) {
    return is_non_public_v4(address.to_v4().to_uint());
  }
  return is_non_public_v6(address.to_v6().to_bytes());
}

// The CA setting is read at the first call, when the static is built; a later change to it does
// not reach this transport.
PassportTransport& https_passport_transport() {
  // The CA bundle of a test network (HALVO_HELPER_CA_FILE), which the proxy checks trust as well;
  // none: the system's trust store. Set at start, before any command can fetch.
  static HttpsPassportTransport transport(program_probe_settings().ca_file);
  return transport;
}

std::unique_ptr<PassportTransport> make_https_passport_transport(std::filesystem::path ca_file) {
  return std::make_unique<HttpsPassportTransport>(std::move(ca_file));
}

// Lists the host's addresses as numeric text, in the order the system returned them. An entry that
// cannot be turned into text is skipped, so a successful result may still be empty; passport_fetch
// treats that as a failure.
core::Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return core::fail(core::AppError::internal("dns resolution failed"));
  }
  core::CHandle<addrinfo, freeaddrinfo> owner(found);
  std::vector<std::string> out;
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    std::array<char, NI_MAXHOST> name{};
    if (getnameinfo(it->ai_addr, it->ai_addrlen, name.data(), name.size(), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      out.emplace_back(name.data());
    }
  }
  return out;
}

// Returns a copy, so the caller holds nothing that a later store could erase. An entry counts as
// missing when it was stored for another peer or its age has reached its lifetime; a lifetime of
// zero therefore never hits. Expired entries stay in the map until the next store.
std::optional<records::NodePassport> PassportCache::find(
    const std::string& key, std::string_view peer_id, std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.peer_id != peer_id ||
      now - it->second.stored_at >= it->second.lifetime) {
    return std::nullopt;
  }
  return it->second.passport;
}

void PassportCache::store(const std::string& key, std::string peer_id,
                          records::NodePassport passport, std::uint64_t cache_ttl_seconds,
                          std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Expired entries go first, so that a live one is evicted only when the cache is still full
  // without them.
  std::erase_if(entries_, [&](const auto& item) {
    return now - item.second.stored_at >= item.second.lifetime;
  });
  if (entries_.size() >= kMaxPassportCacheEntries) {
    // Picks the entry with the earliest store time, whatever lifetime it has left, by a linear
    // scan.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) {
        oldest = it;
      }
    }
    entries_.erase(oldest);
  }
  // The limit is applied before the cast: a huge unsigned value, such as 2^64 - 1, would otherwise
  // turn into a negative lifetime.
  const auto lifetime = std::chrono::seconds(
      static_cast<std::int64_t>(std::min(cache_ttl_seconds, kMaxPassportCacheSeconds)));
  entries_.insert_or_assign(key, Entry{std::move(peer_id), std::move(passport), now, lifetime});
}

std::size_t PassportCache::size() {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

PassportCache& process_passport_cache() {
  static PassportCache cache;
  return cache;
}

// Checks run from cheap to costly, and nothing is sent before the URL and the address have passed.
// `expected_peer_id` is the node the passport must belong to; it is part of the cache lookup and
// is checked again on the fetched document.
core::Result<NodePassportView> passport_fetch(const records::PassportReferenceV2& reference,
                                              std::string_view expected_peer_id,
                                              const PassportFetchEnv& env) {
  // Lower case makes references that differ only in the case of their hex digits share one cache
  // entry, and it is the form the digest is compared with below.
  const std::string key = ascii_lower(reference.sha256);
  if (auto cached = env.cache.find(key, expected_peer_id, env.clock.monotonic_now())) {
    return view_of(*cached, true);
  }

  const std::string url(core::trim_unicode(reference.url));
  if (url.size() > kMaxPassportUrlBytes) {
    return fetch_failed("url too long");
  }
  // Permitting schemes curl does not support lets such a URL parse, so that it reaches the scheme
  // test and is reported as "https required" rather than "invalid url".
  Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return fetch_failed("invalid url");
  }
  if (ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or("")) != "https") {
    return fetch_failed("https required");
  }
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD)) {
    return fetch_failed("credentials in url are not allowed");
  }
  std::uint16_t port = 443;
  if (auto text = url_part(parsed.get(), CURLUPART_PORT)) {
    const int value = std::atoi(text->c_str());
    if (value <= 0 || value > 65535) {
      return fetch_failed("invalid url");
    }
    port = static_cast<std::uint16_t>(value);
  }
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  // curl returns an IPv6 host in brackets, which make_address does not accept: "[2001:db8::1]"
  // becomes "2001:db8::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return fetch_failed("invalid url");
  }
  // Stays empty when a proxy is used for a host name: the name is not resolved here, and the
  // transport then pins no address.
  std::string address;
  boost::system::error_code literal_error;
  (void)boost::asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    if (is_non_public_address(host)) {
      return fetch_failed("address is not publicly routable");
    }
    address = host;
  } else if (!env.through_proxy) {
    auto resolved = env.resolve(host, port);
    if (!resolved) {
      return fetch_failed("dns resolution failed");
    }
    if (resolved->empty()) {
      return fetch_failed("dns returned no addresses");
    }
    // One non-public address refuses the whole host, even if others are public. Past this loop the
    // first address is as good as any, and it is the one the transport connects to.
    for (const auto& each : *resolved) {
      if (is_non_public_address(each)) {
        return fetch_failed("dns resolves to a non-public address");
      }
    }
    address = resolved->front();
  }

  HALVO_TRY_ASSIGN(auto answer, env.transport.get(PassportRequest{url, host, port, address}));
  if (answer.status != 200) {
    std::string detail = "http status " + std::to_string(answer.status);
    if (const auto phrase = http_reason_phrase(answer.status); !phrase.empty()) {
      detail += " " + std::string(phrase);
    }
    return fetch_failed(std::move(detail));
  }
  // Serves transports that report a length; the body is measured below in any case, since the
  // length may be absent or differ from what arrived.
  if (answer.content_length && *answer.content_length > kMaxPassportBytes) {
    return fetch_failed("response too large");
  }
  // A suffix test, so that structured types such as "application/problem+json" pass along with
  // "application/json".
  if (!media_type(answer.content_type).ends_with("json")) {
    return fetch_failed("response is not json");
  }
  if (answer.body.size() > kMaxPassportBytes) {
    return fetch_failed("response too large");
  }

  // The hash covers the raw bytes as received and is compared before parsing, so the parser sees
  // just the document the reference names. Parsing and re-encoding first could change the bytes
  // and break the match.
  const auto digest = crypto::sha256(core::ByteView(
      reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()));
  if (core::hex_encode(digest) != key) {
    return rejected("hash mismatch");
  }
  auto passport = records::NodePassport::deserialize(answer.body);
  if (!passport) {
    return rejected("not a passport json");
  }
  if (passport->passport_version != records::kNodePassportVersion) {
    return rejected("unsupported passport_version");
  }
  if (passport->signature_algorithm != records::kNodePassportSignatureAlgorithm) {
    return rejected("unsupported signature_algorithm");
  }
  // Ties the document to the expected node. The key test below ties that peer id to the public
  // key, and the signature test ties the content to the key; leaving out one of the three would
  // break the chain.
  if (passport->node_peer_id != expected_peer_id) {
    return rejected("passport belongs to a different node");
  }
  auto key_bytes = core::base64_decode(passport->node_public_key);
  if (!key_bytes) {
    return rejected("invalid public_key encoding");
  }
  auto public_key = address::PublicKey::from_protobuf(*key_bytes);
  if (!public_key) {
    return rejected("invalid public_key");
  }
  if (address::PeerId::from_public_key(*public_key).to_string() != passport->node_peer_id) {
    return rejected("peer_id does not match public_key");
  }
  const auto expires = core::parse_rfc3339(passport->expires_at);
  if (!expires) {
    return rejected("invalid expires_at");
  }
  // Uses the wall clock, since expires_at is a calendar time; a passport expiring exactly now is
  // refused. Cache ages use the monotonic clock, which clock adjustments do not move.
  if (*expires <= env.clock.wall_now()) {
    return rejected("expired");
  }
  auto signature = core::base64_decode(passport->signature);
  if (!signature) {
    return rejected("invalid signature encoding");
  }
  if (!public_key->verify(records::node_passport_signing_bytes(*passport), *signature)) {
    return rejected("invalid signature");
  }
  // Comes after every check, so a failed fetch leaves the cache as it was. The lifetime is the one
  // the reference asks for, up to the cache's limit.
  env.cache.store(key, std::string(expected_peer_id), *passport, reference.cache_ttl_seconds,
                  env.clock.monotonic_now());
  return view_of(*passport, false);
}

}  // namespace halvo::api
