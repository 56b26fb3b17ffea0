// Access bundles: reading, the signed bytes (a fixed vector), the issuer signature and the
// admission checks.
#include "records/access_bundle.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "catalog_test_keys.h"
#include "core/base64.h"

namespace halvo::records {
namespace {

using testing::peer_of;
using testing::protobuf_key_text;

// The same fill byte gives the same key pair on every call, so a test can name a key by its number
// and derive its peer id again wherever it needs it.
crypto::Ed25519KeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

PrivateBridgeDescriptor bridge(const std::string& peer, std::string label = "b") {
  return PrivateBridgeDescriptor{peer,
                                 {"/ip4/192.0.2.9/tcp/4001/p2p/" + peer},
                                 "2030-01-01T00:00:00Z",
                                 std::nullopt,
                                 std::move(label),
                                 std::nullopt};
}

// The smallest bundle that passes admission: no bridges needed, no issuer key and no signature.
HalvoAccessBundleV1 bundle_with(std::vector<PrivateBridgeDescriptor> bridges) {
  HalvoAccessBundleV1 b;
  b.hlb_version = 1;
  b.network_id = "halvo-main";
  b.bundle_expires_at = "2030-01-01T00:00:00Z";
  b.private_bridges = std::move(bridges);
  return b;
}

// The key goes in before the bytes are taken, so they are computed from the bundle as a verifier
// will see it. Any later change to a covered member needs a new call.
void sign(HalvoAccessBundleV1& b, const crypto::Ed25519KeyPair& key) {
  b.issuer_libp2p_public_key_b64 = protobuf_key_text(key);
  b.issuer_signature_b64 = core::base64_encode(key.sign(access_bundle_signing_bytes(b)));
}

// Copies the whole range, zero bytes included, so that signing bytes can be compared, joined and
// searched as text.
std::string as_text(const core::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(AccessBundle, UnsignedSigningBytesAreTheFixedVector) {
  const auto bytes = access_bundle_signing_bytes(bundle_with({}));
  // The lengths are given because a string built from a bare literal would end at its first zero
  // byte. The parts are a 23 byte prefix, the version as four bytes with the highest first, the
  // network and the expiry each closed by a zero byte, one more zero byte, and 0xFE before the
  // empty bridge list: 23 + 4 + 11 + 21 + 1 + 3 = 63.
  const std::string expected = std::string("halvo-access-bundle-v1\0", 23) +
                               std::string("\0\0\0\1", 4) + std::string("halvo-main\0", 11) +
                               std::string("2030-01-01T00:00:00Z\0", 21) + std::string("\0", 1) +
                               "\xFE[]";
  EXPECT_EQ(bytes.size(), 63U);
  EXPECT_EQ(as_text(bytes), expected);
}

TEST(AccessBundle, SigningBytesCoverWhatTheIssuerVouchesFor) {
  const auto a = peer_of(key_of(1));
  const auto b = peer_of(key_of(2));
  auto base = bundle_with({bridge(a), bridge(b)});
  const auto signed_bytes = access_bundle_signing_bytes(base);

  // Swapping bridges with different peer ids changes nothing, so the bytes do not depend on their
  // order in the bundle; the local comment is not covered at all.
  auto reordered = bundle_with({bridge(b), bridge(a)});
  reordered.local_comment = "mine";
  EXPECT_EQ(access_bundle_signing_bytes(reordered), signed_bytes);

  auto with_payload = base;
  with_payload.encrypted_payload_b64 = "AAAA";
  // The payload is appended at the very end behind the byte 0xFD. The literal is split in two
  // because A is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(as_text(access_bundle_signing_bytes(with_payload)), as_text(signed_bytes) +
                                                                    "\xFD"
                                                                    "AAAA");

  // Absent and empty labels differ; equal peer ids keep the bundle's order.
  auto unlabelled = bundle_with({bridge(a)});
  // An absent label is left out of the bytes while an empty one is written as "", so one cannot be
  // exchanged for the other under the same signature.
  unlabelled.private_bridges[0].trust_label.reset();
  auto empty_label = bundle_with({bridge(a, "")});
  EXPECT_EQ(as_text(access_bundle_signing_bytes(unlabelled)).find("trust_label"),
            std::string::npos);
  EXPECT_NE(as_text(access_bundle_signing_bytes(empty_label)).find(R"("trust_label":"")"),
            std::string::npos);
  // Here both bridges have the same peer id, so the order in the bundle remains and swapping them
  // does change the bytes.
  EXPECT_NE(access_bundle_signing_bytes(bundle_with({bridge(a, "x"), bridge(a, "y")})),
            access_bundle_signing_bytes(bundle_with({bridge(a, "y"), bridge(a, "x")})));
}

struct ReadCase {
  const char* label;
  std::string text;
  // Only a part of the message: the check searches for it in the error's text.
  std::optional<std::string> error;  // absent: reads
};

TEST(AccessBundle, ReadsObjectAndArrayForms) {
  // The members without their braces, so that a row can append further ones, even a repeated one.
  const std::string head =
      R"("hlb_version":1,"network_id":"halvo-main","bundle_expires_at":"2030-01-01T00:00:00Z")";
  // The array form goes by position: version, network, expiry, and what follows may be missing.
  // Null is taken as absent for the comment and the catalogue but refused for the bridges, which
  // may only be left out. A repeated member is an error even when both values are equal, whereas
  // an unknown one is skipped with everything nested in it.
  const ReadCase cases[] = {
      {"required members only", "{" + head + "}", std::nullopt},
      {"array of the required members", R"([1,"halvo-main","2030-01-01T00:00:00Z"])", std::nullopt},
      {"null comment and catalogue",
       "{" + head + R"(,"local_comment":null,"signed_official_catalog":null})", std::nullopt},
      {"unknown member skipped", "{" + head + R"(,"x":{"y":[1,2]}})", std::nullopt},
      {"null bridges", "{" + head + R"(,"private_bridges":null})", "expected"},
      {"repeated network", "{" + head + R"(,"network_id":"halvo-main"})",
       "duplicate field `network_id`"},
      {"missing version", R"({"network_id":"halvo-main"})", "missing field `hlb_version`"},
      {"bridge of the wrong type", "{" + head + R"(,"private_bridges":["x"]})",
       "struct PrivateBridgeDescriptor"},
      {"trailing value", "{" + head + "} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = HalvoAccessBundleV1::deserialize(c.text);
    if (!c.error) {
      ASSERT_TRUE(read) << c.label << ": " << read.error().text();
      EXPECT_FALSE(read->issuer_libp2p_public_key_b64) << c.label;
      EXPECT_TRUE(read->private_bridges.empty()) << c.label;
      EXPECT_FALSE(read->local_comment) << c.label;
    } else {
      ASSERT_FALSE(read) << c.label;
      EXPECT_NE(read.error().text().find(*c.error), std::string::npos)
          << c.label << ": " << read.error().text();
    }
  }
}

TEST(AccessBundle, WrittenFormRoundTripsWithoutNulls) {
  auto b = bundle_with({bridge(peer_of(key_of(1)))});
  b.private_bridges[0].transport_capabilities = std::vector<std::string>{"tcp"};
  b.local_comment = "note";
  const auto text = b.serialize_pretty();
  // Absent members are left out rather than written as null. The search is meaningful because none
  // of the values set here contains that word.
  EXPECT_EQ(text.find("null"), std::string::npos);
  auto back = HalvoAccessBundleV1::deserialize(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(AccessBundle, AdmissionRefusesWrongVersionNetworkExpiryAndTooManyBridges) {
  auto good = bundle_with({});
  // The unchanged bundle has to pass first; only then does each refusal below come from the one
  // member that was altered.
  ASSERT_TRUE(parse_access_bundle(good.serialize_pretty()));
  auto version = good;
  version.hlb_version = 2;
  auto network = good;
  network.network_id = "halvo-test";
  auto expiry = good;
  expiry.bundle_expires_at = "soon";
  auto crowded = good;
  // Runs up to and including the limit, which makes one bridge more than is allowed.
  for (std::size_t i = 0; i <= kMaxAccessBundleBridges; ++i) {
    crowded.private_bridges.push_back(bridge("p" + std::to_string(i)));
  }
  for (const auto* bad : {&version, &network, &expiry, &crowded}) {
    auto parsed = parse_access_bundle(bad->serialize_pretty());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), core::AppErrorKind::InvalidAccessBundle);
  }
  EXPECT_EQ(parse_access_bundle("not json").error().kind(),
            core::AppErrorKind::InvalidAccessBundle);
}

TEST(AccessBundle, SignatureChecks) {
  const auto issuer = key_of(7);
  const auto a = peer_of(key_of(1));
  const auto b = peer_of(key_of(2));
  auto signed_bundle = bundle_with({bridge(a), bridge(b)});
  signed_bundle.encrypted_payload_b64 = "cGF5bG9hZA==";
  // Comes after the payload is set, because the payload is part of the signed bytes.
  sign(signed_bundle, issuer);
  ASSERT_TRUE(verify_access_bundle_signature(signed_bundle));
  // A bundle with neither key nor signature verifies as well. Success therefore means that nothing
  // contradicts the bundle, not that an issuer has signed it; a caller that needs an issuer must
  // look for the key itself.
  ASSERT_TRUE(verify_access_bundle_signature(bundle_with({})));

  // Changes the signature does not cover keep it valid.
  auto reordered = signed_bundle;
  std::swap(reordered.private_bridges[0], reordered.private_bridges[1]);
  reordered.local_comment = "a note of my own";
  EXPECT_TRUE(verify_access_bundle_signature(reordered));

  using K = core::AppErrorKind;
  struct Tamper {
    const char* label;
    std::function<void(HalvoAccessBundleV1&)> change;
    K kind;
  };
  // Two kinds of error are kept apart. A key without a signature, or the reverse, is a malformed
  // bundle; with both present, every mismatch is InvalidSignature, including a key or signature
  // that cannot even be decoded.
  const Tamper tampers[] = {
      {"payload changed", [](auto& x) { x.encrypted_payload_b64 = "b3RoZXI="; },
       K::InvalidSignature},
      {"payload removed", [](auto& x) { x.encrypted_payload_b64.reset(); }, K::InvalidSignature},
      {"expiry moved", [](auto& x) { x.bundle_expires_at = "2031-01-01T00:00:00Z"; },
       K::InvalidSignature},
      {"bridge address added",
       [](auto& x) { x.private_bridges[0].multiaddrs.push_back("/ip4/192.0.2.1/tcp/1"); },
       K::InvalidSignature},
      {"bridge dropped", [](auto& x) { x.private_bridges.pop_back(); }, K::InvalidSignature},
      {"signature byte flipped",
       [](auto& x) {
         // The text was written by sign() and so decodes, and an Ed25519 signature has 64 bytes,
         // so index 10 exists. The altered value is encoded again to make sure the check fails on
         // the signature and not on its base64 form.
         auto sig = *core::base64_decode(*x.issuer_signature_b64);
         sig[10] ^= 0x01;
         x.issuer_signature_b64 = core::base64_encode(sig);
       },
       K::InvalidSignature},
      {"another key",
       [&](auto& x) { x.issuer_libp2p_public_key_b64 = protobuf_key_text(key_of(8)); },
       K::InvalidSignature},
      {"key not base64", [](auto& x) { x.issuer_libp2p_public_key_b64 = "***"; },
       K::InvalidSignature},
      {"key not a libp2p key", [](auto& x) { x.issuer_libp2p_public_key_b64 = "AAAA"; },
       K::InvalidSignature},
      {"signature not base64", [](auto& x) { x.issuer_signature_b64 = "!"; }, K::InvalidSignature},
      {"key without signature", [](auto& x) { x.issuer_signature_b64.reset(); },
       K::InvalidAccessBundle},
      {"signature without key", [](auto& x) { x.issuer_libp2p_public_key_b64.reset(); },
       K::InvalidAccessBundle},
  };
  for (const auto& t : tampers) {
    // Each change starts from the signed bundle, so changes do not add up from row to row.
    auto copy = signed_bundle;
    t.change(copy);
    auto verified = verify_access_bundle_signature(copy);
    ASSERT_FALSE(verified) << t.label;
    EXPECT_EQ(verified.error().kind(), t.kind) << t.label;
  }
}

TEST(AccessBundle, IssuerFingerprintAndExpiry) {
  auto b = bundle_with({});
  // No fingerprint without a key, and none for a key that is not base64; neither case is an error.
  EXPECT_EQ(access_bundle_issuer_fingerprint(b), std::nullopt);
  b.issuer_libp2p_public_key_b64 = "***";
  EXPECT_EQ(access_bundle_issuer_fingerprint(b), std::nullopt);
  // SHA-256 of the three bytes "abc": ba7816bf8f01cfea...
  b.issuer_libp2p_public_key_b64 = core::base64_encode(core::Bytes{'a', 'b', 'c'});
  // The fingerprint is the first 8 bytes of the hash, as 16 lower-case hex digits. It is taken
  // over the decoded bytes, not the base64 text, and these three bytes show that they need not
  // form a valid key.
  EXPECT_EQ(access_bundle_issuer_fingerprint(b), "ba7816bf8f01cfea");

  const auto at = *core::parse_rfc3339(b.bundle_expires_at);
  // The expiry instant itself already counts as expired; one second earlier the bundle is still
  // good.
  EXPECT_TRUE(access_bundle_expired(b, at));
  EXPECT_FALSE(access_bundle_expired(b, at - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace halvo::records
