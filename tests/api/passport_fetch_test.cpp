// The passport fetch over a stand-in transport and resolver: which addresses may be reached,
// which answers are refused and why, the document checks, and the cache.
#include "api/passport_fetch.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "address/keys.h"
#include "address/peer_id.h"
#include "api/tasks/node_passport.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"
#include "main_road_fixture.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

using core::AppErrorKind;

// The same fill byte gives the same key on each call, so a test can rebuild the Rig's node key
// with key_of(5) and get a different node with key_of(6).
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Derives the id from the public key, the same link the fetch checks between a passport's
// node_peer_id and its node_public_key.
std::string peer_of(const crypto::Ed25519KeyPair& key) {
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key.public_key()))
      .to_string();
}

// A fixed moment between the sample passport's creation and its expiry in January 2027, so no
// result depends on the day the tests run.
const auto kNow = *core::parse_rfc3339("2026-06-01T00:00:00Z");
// Outside every excluded range (just above 100.64.0.0/10).
constexpr std::string_view kPublicAddress = "100.128.0.1";

// Builds a passport that passes each document check. The signature is made last, over the finished
// fields; a field changed afterwards needs a new signature or the passport is refused as "invalid
// signature".
records::NodePassport passport_of(const crypto::Ed25519KeyPair& key) {
  records::NodePassport p;
  p.passport_version = 1;
  p.node_peer_id = peer_of(key);
  p.node_public_key =
      core::base64_encode(address::PublicKey::from_ed25519(key.public_key()).to_protobuf());
  p.display_name = "Helper";
  p.description = "d";
  p.operator_kind = "community";
  p.visibility = "public";
  p.region = "eu";
  p.cluster = "c";
  p.capacity_tier = "small";
  p.capabilities = {"relay"};
  p.stats_policy = "none";
  p.created_at = "2026-01-01T00:00:00Z";
  p.expires_at = "2027-01-01T00:00:00Z";
  p.signature_algorithm = "libp2p-identity";
  p.signature = core::base64_encode(key.sign(records::node_passport_signing_bytes(p)));
  return p;
}

// The digest covers the exact bytes of the body, so even a change in spacing would need a new
// reference.
std::string digest_of(const std::string& body) {
  return core::hex_encode(crypto::sha256(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
}

class FakeTransport final : public PassportTransport {
 public:
  core::Result<PassportAnswer> get(const PassportRequest& request) override {
    // Recorded whatever the answer is, so the tests can tell a cached passport from one that was
    // fetched again by counting requests.
    requests.push_back(request);
    return answer;
  }
  core::Result<PassportAnswer> answer;
  std::vector<PassportRequest> requests;
};

// A fetch with its own transport, resolver, cache and clock.
struct Rig {
  // The members are all initialised before this body runs, so a new Rig is ready to fetch a valid
  // passport and each test only changes what it is about.
  Rig() : clock_(kNow) { serve(passport_of(node_key_)); }

  // Serves this passport's JSON with a reference that names its digest.
  void serve(const records::NodePassport& passport) { serve_body(codec::to_json(passport)); }
  // Sets the body and the digest together. Without the new digest, a changed document would stop
  // at "hash mismatch" and the later checks would not be reached.
  void serve_body(const std::string& body) {
    transport_.answer = PassportAnswer{200, "application/json", std::nullopt, body};
    reference_.sha256 = digest_of(body);
  }
  core::Result<NodePassportView> fetch(std::string_view peer = {}) {
    // Built anew for each fetch from the current members, so a test may change the resolver or the
    // proxy flag in between. The cache stays in the Rig and carries entries from one fetch to the
    // next.
    const PassportFetchEnv env{transport_, resolver_, cache_, clock_, through_proxy_};
    return passport_fetch(reference_, peer.empty() ? peer_ : peer, env);
  }

  const crypto::Ed25519KeyPair node_key_ = key_of(5);
  const std::string peer_ = peer_of(node_key_);
  core::ManualClock clock_;
  FakeTransport transport_;
  PassportCache cache_;
  std::vector<std::string> resolved_ = {std::string(kPublicAddress)};
  // Looks up resolved_ when called, so a test can change the list later. It captures this, so a
  // copied Rig would still read the first one's list.
  PassportResolver resolver_ = [this](const std::string&,
                                      std::uint16_t) -> core::Result<std::vector<std::string>> {
    return resolved_;
  };
  bool through_proxy_ = false;
  // The empty text is the digest, filled in by serve_body(). The 3600 is the lifetime in seconds
  // that the cache test runs against.
  records::PassportReferenceV2 reference_{"external_json", "https://helper.example/passport.json",
                                          "", 3600, "2027-01-01T00:00:00Z"};
};

TEST(PassportAddresses, NonPublicRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.1", true},
      {"203.0.113.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"0.1.2.3", true},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"fd00::1", true},
      {"2001:db8::1", true},
      {"2001:10::1", true},
      {"2001:20::1", false},
      {"100::1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:100.128.0.1", false},
      {"64:ff9b::a00:1", true},
      {"::2", false},
      {"2a00::1", false},
      {"not an address", false},
  };
  for (const auto& [address, non_public] : cases) {
    EXPECT_EQ(is_non_public_address(address), non_public) << address;
  }
}

TEST(PassportFetch, VerifiedPassportIsShownThenServedFromTheCache) {
  Rig r;
  auto& transport_ = r.transport_;
  auto& reference_ = r.reference_;
  auto& clock_ = r.clock_;
  const auto fetch = [&](std::string_view peer = {}) { return r.fetch(peer); };
  auto view = fetch();
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_FALSE(view->from_cache);
  EXPECT_EQ(view->display_name, "Helper");
  EXPECT_EQ(view->capabilities, std::vector<std::string>{"relay"});
  ASSERT_EQ(transport_.requests.size(), 1U);
  EXPECT_EQ(transport_.requests[0].host, "helper.example");
  // The connection is pinned to the address that was checked, while the host stays the name from
  // the URL.
  EXPECT_EQ(transport_.requests[0].address, kPublicAddress);
  EXPECT_EQ(transport_.requests[0].port, 443);
  // The searched text is 19 characters long, so finding it at size - 19 means that the JSON ends
  // with it: from_cache is the last member.
  EXPECT_EQ(codec::to_json(*view).rfind(R"("from_cache":false})"),
            codec::to_json(*view).size() - 19);

  // Upper-case digest in the reference names the same entry.
  for (auto& c : reference_.sha256) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto again = fetch();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->from_cache);
  // Still one request, so the upper-case digest found the entry stored under the lower-case one.
  EXPECT_EQ(transport_.requests.size(), 1U);

  // Another expected node does not get this entry.
  auto other = fetch(peer_of(key_of(6)));
  // The document is the same but the expected peer is not, so the entry is passed over, the
  // document is fetched a second time and the check against the peer refuses it.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), "passport belongs to a different node");

  // A failed fetch keeps the fresh entry; after its lifetime it is fetched again.
  EXPECT_TRUE(fetch()->from_cache);
  // The entry is fresh at an age of 3599 seconds and stale at 3600. The reads in between do not
  // extend its life, which counts from the moment it was stored.
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_TRUE(fetch()->from_cache);
  clock_.advance(std::chrono::seconds(1));
  auto refetched = fetch();
  ASSERT_TRUE(refetched.has_value());
  EXPECT_FALSE(refetched->from_cache);
  // One request for the first fetch, one for the other peer and one after the lifetime; the cached
  // answers added none.
  EXPECT_EQ(transport_.requests.size(), 3U);
}

TEST(PassportFetch, ThroughAProxyTheNameIsLeftToTheProxy) {
  Rig r;
  r.through_proxy_ = true;
  bool looked_up = false;
  // This resolver would succeed, so a good result alone would not show that it was left unused;
  // the flag does.
  r.resolver_ = [&](const std::string&, std::uint16_t) -> core::Result<std::vector<std::string>> {
    looked_up = true;
    return std::vector<std::string>{std::string(kPublicAddress)};
  };
  auto view = r.fetch();
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_FALSE(looked_up) << "no lookup around the proxy";
  ASSERT_EQ(r.transport_.requests.size(), 1U);
  EXPECT_EQ(r.transport_.requests[0].address, "") << "nothing to pin";
  // An address written into the URL needs no lookup, so it can be judged here even when the proxy
  // resolves the names.
  Rig literal;
  literal.through_proxy_ = true;
  literal.reference_.url = "https://10.0.0.7/passport.json";
  EXPECT_FALSE(literal.fetch().has_value()) << "a private address given as such is still refused";
}

TEST(PassportFetch, TheRoadToTheDocumentIsChecked) {
  struct Case {
    const char* label;
    std::function<void(Rig&)> setup;
    std::string detail;
  };
  const std::string https = "https://helper.example/p";
  // Each case breaks one thing in a working Rig. A redirect is refused, not followed. The two size
  // cases are independent: the first declares 65,537 bytes but keeps the small body, the second
  // declares nothing and sends too much, so neither check can stand in for the other.
  const Case cases[] = {
      {"long url", [](auto& t) { t.reference_.url = "https://h.example/" + std::string(500, 'a'); },
       "url too long"},
      {"not a url", [](auto& t) { t.reference_.url = "https://"; }, "invalid url"},
      {"plain http", [](auto& t) { t.reference_.url = "http://helper.example/p"; },
       "https required"},
      {"credentials", [](auto& t) { t.reference_.url = "https://u:p@helper.example/p"; },
       "credentials in url are not allowed"},
      {"private literal", [](auto& t) { t.reference_.url = "https://192.168.1.2/p"; },
       "address is not publicly routable"},
      {"loopback v6 literal", [](auto& t) { t.reference_.url = "https://[::1]:8443/p"; },
       "address is not publicly routable"},
      {"mapped private literal", [](auto& t) { t.reference_.url = "https://[::ffff:10.0.0.1]/"; },
       "address is not publicly routable"},
      {"lookup fails",
       [](auto& t) {
         t.resolver_ = [](const std::string&,
                          std::uint16_t) -> core::Result<std::vector<std::string>> {
           return core::fail(core::AppError::internal("x"));
         };
       },
       "dns resolution failed"},
      {"no addresses", [](auto& t) { t.resolved_.clear(); }, "dns returned no addresses"},
      {"one private address among public ones",
       [](auto& t) {
         // The public address comes first, yet the whole answer is refused: one private address in
         // the list is enough.
         t.resolved_ = {std::string(kPublicAddress), "10.0.0.7"};
       },
       "dns resolves to a non-public address"},
      {"redirect", [](auto& t) { t.transport_.answer->status = 302; }, "http status 302 Found"},
      {"not found", [](auto& t) { t.transport_.answer->status = 404; },
       "http status 404 Not Found"},
      {"html", [](auto& t) { t.transport_.answer->content_type = "text/html"; },
       "response is not json"},
      {"no content type", [](auto& t) { t.transport_.answer->content_type.reset(); },
       "response is not json"},
      {"control byte in the type",
       [](auto& t) { t.transport_.answer->content_type = "application/json\x01"; },
       "response is not json"},
      {"declared too large", [](auto& t) { t.transport_.answer->content_length = 65537; },
       "response too large"},
      {"body too large",
       [](auto& t) { t.transport_.answer->body = std::string(kMaxPassportBytes + 1, ' '); },
       "response too large"},
  };
  for (const auto& c : cases) {
    // A new Rig for each case, so neither a cached passport nor an earlier change can affect the
    // result.
    Rig t;
    c.setup(t);
    auto result = t.fetch();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().kind(), AppErrorKind::NodePassportFetchFailed) << c.label;
    EXPECT_EQ(result.error().detail(), c.detail) << c.label;
    // A failed fetch must not leave an entry, or the next call could be served from it without any
    // check.
    EXPECT_EQ(t.cache_.size(), 0U) << c.label;
  }
  // A JSON variant of the media type passes, and an explicit port is used.
  Rig t;
  // The type is trimmed and compared without regard to case, the parameter after the semicolon is
  // ignored, and a "+json" ending counts as JSON.
  t.transport_.answer->content_type = " Application/Problem+JSON ; charset=utf-8";
  t.reference_.url = "https://helper.example:8443/p";
  ASSERT_TRUE(t.fetch().has_value());
  EXPECT_EQ(t.transport_.requests.back().port, 8443);
}

TEST(PassportFetch, TheDocumentIsChecked) {
  const auto other_key = key_of(6);
  // The same seed as the Rig's own key, so passports made with it belong to the node the fetch
  // expects.
  const auto node_key_ = key_of(5);
  struct Case {
    const char* label;
    std::function<void(Rig&)> setup;
    std::string detail;
  };
  // Makes a setup that changes one field and signs again, so the passport fails for that field and
  // not for its signature. The key is captured by reference, so it must outlive the cases; the
  // change is copied in.
  const auto resigned = [](std::function<void(records::NodePassport&)> change,
                           const crypto::Ed25519KeyPair& key) {
    return [change, &key](Rig& t) {
      auto p = passport_of(key);
      change(p);
      p.signature = core::base64_encode(key.sign(records::node_passport_signing_bytes(p)));
      t.serve(p);
    };
  };
  // The bad-key cases are not signed again, yet they report the key and not the signature, so the
  // key is checked first. The other node's passport is valid in itself and fails only against the
  // expected peer. An expiry equal to the current moment already counts as expired.
  const Case cases[] = {
      {"other document", [](auto& t) { t.reference_.sha256 = std::string(64, '0'); },
       "hash mismatch"},
      {"not a passport", [](auto& t) { t.serve_body(R"({"a":1})"); }, "not a passport json"},
      {"version 2", resigned([](auto& p) { p.passport_version = 2; }, node_key_),
       "unsupported passport_version"},
      {"other algorithm", resigned([](auto& p) { p.signature_algorithm = "ed25519"; }, node_key_),
       "unsupported signature_algorithm"},
      {"another node's passport", resigned([](auto&) {}, other_key),
       "passport belongs to a different node"},
      {"key not base64",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         p.node_public_key = "%%%";
         t.serve(p);
       },
       "invalid public_key encoding"},
      {"key not a libp2p key",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         p.node_public_key = "AAAA";
         t.serve(p);
       },
       "invalid public_key"},
      {"key of another node",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         // A well-formed key this time, but one that does not give the peer id in the passport.
         p.node_public_key = passport_of(other_key).node_public_key;
         t.serve(p);
       },
       "peer_id does not match public_key"},
      {"unreadable expiry", resigned([](auto& p) { p.expires_at = "tomorrow"; }, node_key_),
       "invalid expires_at"},
      {"expiry now", resigned([](auto& p) { p.expires_at = "2026-06-01T00:00:00Z"; }, node_key_),
       "expired"},
      {"signature not base64",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         p.signature = "!";
         t.serve(p);
       },
       "invalid signature encoding"},
      {"flipped signature byte",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         auto sig = *core::base64_decode(p.signature);
         // Flips one bit of the decoded signature, so it keeps its length and valid encoding and
         // fails only when it is verified.
         sig[3] ^= 0x01;
         p.signature = core::base64_encode(sig);
         t.serve(p);
       },
       "invalid signature"},
      {"description changed after signing",
       [&](auto& t) {
         auto p = passport_of(node_key_);
         p.description = "changed";
         t.serve(p);
       },
       "invalid signature"},
  };
  for (const auto& c : cases) {
    Rig t;
    c.setup(t);
    auto result = t.fetch();
    ASSERT_FALSE(result) << c.label;
    // A document that arrived but fails its checks gives NodePassportRejected, unlike the
    // NodePassportFetchFailed of a document that could not be obtained.
    EXPECT_EQ(result.error().kind(), AppErrorKind::NodePassportRejected) << c.label;
    EXPECT_EQ(result.error().detail(), c.detail) << c.label;
    EXPECT_EQ(t.cache_.size(), 0U) << c.label;
  }
}

// The command finds the stored node, takes its passport reference from the stored descriptor
// and checks the passport against the node's own peer id.
TEST(FetchNodePassport, StoredNodeReferenceAndRefusals) {
  test::Party party("Alice", 1);
  Rig r;
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  // Written by hand except for the reference, which goes through the codec and so names the digest
  // of the passport the Rig serves. The descriptor's two times are not dates, and the fetch works
  // all the same.
  const std::string descriptor =
      R"({"record_type":"halvo_bootstrap_node","record_version":1,"peer_id":")" + r.peer_ +
      R"(","multiaddrs":[],"created_at":"c","expires_at":"e","passport_reference":)" +
      codec::to_json(r.reference_) + "}";
  // Both rows name the same peer and differ in the descriptor, which is NULL for "without".
  ASSERT_TRUE(db->execute(
      "INSERT INTO bootstrap_nodes(id, peer_id, multiaddrs_json, trust_level, source, "
      "descriptor_json, created_at, updated_at) VALUES ('with', ?1, '[]', 'official', 'x', ?2, "
      "'a', 'a'), ('without', ?1, '[]', 'official', 'x', NULL, 'a', 'a')",
      {r.peer_, descriptor}));
  const PassportFetchEnv env{r.transport_, r.resolver_, r.cache_, r.clock_};
  auto view = fetch_node_passport_with(party.h.context, "with", env);
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->operator_kind, "community");
  // The passport is in the cache for this very peer by now, but with no stored reference there is
  // no digest to look it up by, so the node has none to show.
  EXPECT_EQ(fetch_node_passport_with(party.h.context, "without", env).error().kind(),
            AppErrorKind::NodePassportUnavailable);
  EXPECT_EQ(fetch_node_passport_with(party.h.context, "missing", env).error().kind(),
            AppErrorKind::InvalidBootstrapNodeAddress);
}

TEST(PassportCacheBounds, StaleEntriesGoFirstThenTheOldest) {
  PassportCache cache;
  // The cache is handed the time with each call, so the test can move through a day without
  // waiting.
  const auto start = std::chrono::steady_clock::time_point{};
  records::NodePassport p;
  cache.store("zero", "peer", p, 0, start);  // a lifetime of 0 is never fresh
  EXPECT_FALSE(cache.find("zero", "peer", start));
  for (int i = 0; i < 40; ++i) {
    // Stored one second apart, so the age order is k0 to k39. The lifetime is long enough that
    // none of them is stale when the limit is reached.
    cache.store("k" + std::to_string(i), "peer", p, 100000, start + std::chrono::seconds(i));
  }
  EXPECT_EQ(cache.size(), kMaxPassportCacheEntries);
  // At second 50 neither entry has outlived its time, so k7 is gone because of the limit: k0 to k7
  // made room, and the 32 entries from k8 to k39 remain.
  EXPECT_FALSE(cache.find("k7", "peer", start + std::chrono::seconds(50)));
  EXPECT_TRUE(cache.find("k8", "peer", start + std::chrono::seconds(50)));
  // Lifetimes are capped at a day.
  EXPECT_FALSE(cache.find("k39", "peer", start + std::chrono::seconds(39 + 86400)));
  // k39 was stored at second 39 with a requested lifetime of 100,000 seconds. It is found at an
  // age of 86,399 seconds but not at 86,400, so the cap decides and not the request.
  EXPECT_TRUE(cache.find("k39", "peer", start + std::chrono::seconds(39 + 86399)));
}

}  // namespace
}  // namespace halvo::api
