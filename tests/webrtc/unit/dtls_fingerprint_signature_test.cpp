/*
 * Pins the digests and Ed25519 signatures that tie the certificate fingerprint in an SDP to a
 * session id. Session, key pair and fingerprint are fixed, so results can be compared with stored
 * hex. Signing takes the SDP text and a key pair; verifying takes the same text, the signature
 * bytes and a base64 public key. The data-channel and call variants share these inputs but give
 * different digests, and each refuses a signature made by the other.
 */
#include "webrtc/dtls_fingerprint_signature.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hex.h"

namespace halvo::webrtc {
namespace {

// Expected values computed independently with Python's hashlib and PyNaCl.
constexpr std::string_view kFingerprint =
    "23:06:2A:B9:C9:20:49:68:BE:6E:9E:11:36:2A:BD:B1:0F:50:CC:C7:7E:04:D7:AE:4F:00:E5:B5:E9:ED:F6:"
    "2C";
// The public half of the key pair that identity() builds. The seed, this constant and
// kWebRtcSignature belong together: change one and the others must be computed again.
constexpr std::string_view kPublicKey = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
constexpr std::string_view kWebRtcSignature =
    "ae00d0fdc112caa168652eedc5dee9c7311c4a9c03efc020a295561daf92423fd96afdd7f17617c019dd000d31cbfd"
    "2eefe69603bcf39cbe54fbeecb1369f402";

core::Uuid session() {
  return *core::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// The seed bytes are 0, 1, 2 up to 31, so every call yields the same key pair and the signatures
// can be compared with constants.
crypto::Ed25519KeyPair identity() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(i);
  }
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Takes one whole attribute line without its line ending, which is added here.
std::string sdp_with_fingerprint(std::string_view line) {
  return "v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + std::string(line) +
         "\r\n";
}

std::string hex(core::ByteView bytes) {
  return core::hex_encode(bytes);
}

TEST(DtlsFingerprintSignature, DigestsMatchIndependentVectors) {
  EXPECT_EQ(hex(webrtc_dtls_fingerprint_digest(session(), kFingerprint)),
            "78b6fa93b8d1a29d7ead5789a925d98a4cafbcd6bd4e8aa8021cf7f10f9e43d1");
  EXPECT_EQ(hex(call_dtls_fingerprint_digest(session(), kFingerprint)),
            "ec3abfbf5778e5d3c2b450ec510691ec95973a3204034ed78df9eb990800bcdc");
  // The same certificate written without colons gives another digest: the text is hashed as it is
  // passed in, not normalized first. Both sides must therefore hash the same spelling.
  std::string no_colons(kFingerprint);
  std::erase(no_colons, ':');
  EXPECT_EQ(hex(webrtc_dtls_fingerprint_digest(session(), no_colons)),
            "a708f790bb867611da1333237c05177cd29b6b0b864dab695075ed3102824e91");
}

// Both SDPs must give one and the same signature, although one has a lower-case value and an
// upper-case hash name. This works because extraction turns the value into upper case before it is
// hashed.
TEST(DtlsFingerprintSignature, SignsTheFingerprintOfTheSdpAsExtracted) {
  const std::string upper =
      sdp_with_fingerprint("a=fingerprint:sha-256 " + std::string(kFingerprint));
  std::string lower_value(kFingerprint);
  for (auto& c : lower_value) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string lower = sdp_with_fingerprint("a=fingerprint:SHA-256 " + lower_value);
  for (const std::string& sdp : {upper, lower}) {
    auto signature = sign_webrtc_dtls_fingerprint(session(), sdp, identity());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hex(*signature), kWebRtcSignature);  // Ed25519 is deterministic
    EXPECT_TRUE(verify_webrtc_dtls_fingerprint(session(), sdp, *signature, kPublicKey));
  }
  // With only a sha-1 line there is nothing to sign, so signing itself fails, with the same error
  // kind that verification uses.
  auto unsigned_sdp = sign_webrtc_dtls_fingerprint(
      session(), sdp_with_fingerprint("a=fingerprint:sha-1 AB:CD"), identity());
  ASSERT_FALSE(unsigned_sdp);
  EXPECT_EQ(unsigned_sdp.error().kind(), core::AppErrorKind::InvalidSignature);
}

TEST(DtlsFingerprintSignature, RefusesEverythingThatDoesNotBind) {
  const std::string sdp =
      sdp_with_fingerprint("a=fingerprint:sha-256 " + std::string(kFingerprint));
  const auto good = *sign_webrtc_dtls_fingerprint(session(), sdp, identity());
  const auto call_sig = *sign_call_dtls_fingerprint(session(), sdp, identity());
  const auto key = *core::base64_decode(kPublicKey);
  auto other_session = session();
  // Flips the lowest bit of the last byte, 0xc8 to 0xc9, so the two ids differ in a single bit.
  other_session.bytes[15] ^= 1;
  std::string other_fp(kFingerprint);
  // The first byte goes from 23 to 33. The fingerprint stays well formed, so its row must fail at
  // the signature check and not while the SDP is read.
  other_fp[0] = '3';
  const std::string other_sdp = sdp_with_fingerprint("a=fingerprint:sha-256 " + other_fp);
  core::Bytes long_sig(good.begin(), good.end());
  long_sig.push_back(0);
  core::Bytes flipped(good.begin(), good.end());
  // Keeps the length at 64 bytes, so the length check cannot be what refuses this one.
  flipped[10] ^= 0x01;

  // One verification call and its inputs; `call` picks which of the two verify functions gets
  // them.
  struct Row {
    const char* name;
    bool call;
    core::Uuid id;
    std::string sdp;
    core::Bytes signature;
    std::string key;
  };
  const core::Bytes good_bytes(good.begin(), good.end());
  // Rows start from an accepted combination and spoil one part of it: the variant, session, SDP,
  // signature or key. A new row should do the same, or its refusal no longer shows which check
  // works.
  const Row rows[] = {
      {"call check of a data-channel signature", true, session(), sdp, good_bytes,
       std::string(kPublicKey)},
      {"data-channel check of a call signature", false, session(), sdp,
       core::Bytes(call_sig.begin(), call_sig.end()), std::string(kPublicKey)},
      {"other session", false, other_session, sdp, good_bytes, std::string(kPublicKey)},
      {"other certificate", false, session(), other_sdp, good_bytes, std::string(kPublicKey)},
      {"no fingerprint", false, session(), "v=0\r\n", good_bytes, std::string(kPublicKey)},
      {"flipped signature bit", false, session(), sdp, flipped, std::string(kPublicKey)},
      {"63-byte signature", false, session(), sdp, core::Bytes(good.begin(), good.end() - 1),
       std::string(kPublicKey)},
      {"65-byte signature", false, session(), sdp, long_sig, std::string(kPublicKey)},
      {"key not base64", false, session(), sdp, good_bytes, "not base64!"},
      {"key without padding", false, session(), sdp, good_bytes,
       std::string(kPublicKey.substr(0, kPublicKey.size() - 1))},
      {"31-byte key", false, session(), sdp, good_bytes,
       core::base64_encode(core::ByteView(key).first(31))},
      {"33-byte key", false, session(), sdp, good_bytes,
       [&] {
         // This key is valid base64 and its first 32 bytes are the right key, so only a check of
         // the decoded length can refuse it.
         core::Bytes k = key;
         k.push_back(0);
         return core::base64_encode(k);
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = row.call
                      ? verify_call_dtls_fingerprint(row.id, row.sdp, row.signature, row.key)
                      : verify_webrtc_dtls_fingerprint(row.id, row.sdp, row.signature, row.key);
    // A bad key, a bad length and a bad signature all report the same error kind, so callers
    // cannot tell them apart by kind.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), core::AppErrorKind::InvalidSignature);
  }
  // The counterpart to the second row: the call signature passes its own check, so that row failed
  // because of the variant and not because the signature was broken.
  EXPECT_TRUE(verify_call_dtls_fingerprint(session(), sdp, call_sig, kPublicKey));
}

}  // namespace
}  // namespace halvo::webrtc
