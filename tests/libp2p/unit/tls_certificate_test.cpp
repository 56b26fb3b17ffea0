/*
 * Makes certificates in memory and checks which ones verify_tls_certificate accepts, at times
 * fixed relative to kNow. The acceptance, peer id and chain length tests mostly use
 * make_tls_certificate; the rule-breaking ones go through build(), where a Signer receives the
 * certificate's key bytes and returns the extension to embed. verify_one() then wraps the result
 * in a chain of one. A refusal is checked by its error kind, which separates a valid certificate
 * of the wrong peer from a broken one.
 */
#include "libp2p/tls_certificate.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "libp2p/tls_certificate_internal.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed time keeps the validity checks independent of the wall clock; the windows and
// verification times below are offsets from it.
const Clock::time_point kNow = Clock::from_time_t(1800000000);

struct Keys {
  Keypair host = Keypair::generate();
  Keypair other = Keypair::generate();
};

// The prefix and the key bytes are joined directly, with no length or separator between them.
core::Bytes signed_message(core::ByteView spki) {
  const core::ByteView prefix = core::as_bytes(kLibp2pTlsSignaturePrefix);
  core::Bytes message(prefix.size() + spki.size());
  std::copy(prefix.begin(), prefix.end(), message.begin());
  std::copy(spki.begin(), spki.end(), message.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return message;
}

// How the extension of a test certificate is made from the certificate key.
using Signer = std::function<core::Bytes(core::ByteView spki)>;

// The builder takes a plain function pointer and a context, so the Signer travels as the context.
// It must point to a live Signer, which holds while build() is running.
core::Bytes call_signer(core::ByteView spki, const void* context) {
  return (*static_cast<const Signer*>(context))(spki);
}

// An empty signer (a nullptr argument converts to one) passes a null callback, which gives the
// certificate without the extension. A failed build returns empty bytes, which would count as a
// refused certificate, so the EXPECT here is what makes the test fail.
core::Bytes build(const detail::TlsCertificateFields& fields, const Signer& signer) {
  auto made = detail::build_tls_certificate(fields, signer ? &call_signer : nullptr, &signer);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? made->certificate_der : core::Bytes{};
}

// The window runs from one hour before kNow to 24 hours after it: kNow + 25h is an hour too late,
// kNow - 2h an hour too early.
detail::TlsCertificateFields valid_fields() {
  detail::TlsCertificateFields fields;
  fields.not_before = kNow - 1h;
  fields.not_after = kNow + 24h;
  return fields;
}

Expected<TlsPeerIdentity> verify_one(const core::Bytes& der,
                                     const std::optional<PeerId>& expected = std::nullopt,
                                     Clock::time_point at = kNow) {
  const core::ByteView chain[] = {der};
  return verify_tls_certificate(chain, at, expected);
}

TEST(TlsCertificate, AFreshCertificateProvesTheHostKey) {
  Keys keys;
  auto made = make_tls_certificate(keys.host, kNow);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(made->private_key_der.empty());
  // The first time lies before the moment of making, so validity has to start earlier than kNow;
  // the last is 50 years of 365 days later.
  for (auto at : {kNow - 30min, kNow, kNow + 24h * 365 * 50}) {
    auto identity = verify_one(made->certificate_der, keys.host.peer_id(), at);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    EXPECT_EQ(identity->peer_id, keys.host.peer_id());
    EXPECT_EQ(identity->public_key, keys.host.public_key());
  }
  // Each certificate has a key of its own, unrelated to the host key.
  auto second = make_tls_certificate(keys.host, kNow);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->certificate_der, made->certificate_der);
}

TEST(TlsCertificate, ThePeerIdMustBeTheOneDialled) {
  Keys keys;
  auto made = make_tls_certificate(keys.host, kNow).value();
  auto identity = verify_one(made.certificate_der, keys.other.peer_id());
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind(), ErrorKind::WrongPeerId);
}

TEST(TlsCertificate, RefusesEveryBrokenRule) {
  Keys keys;
  const auto good_key = keys.host.public_key().to_protobuf();
  // The correct extension, from which the cases below depart. It captures keys and good_key by
  // reference, so it must not outlive this test.
  const Signer host = [&](core::ByteView spki) {
    return detail::encode_signed_key(good_key, keys.host.sign(signed_message(spki)));
  };
  struct Case {
    const char* name;
    // Deferred so that the certificate is built inside the loop, where a failing build is reported
    // under the case's name.
    std::function<core::Bytes()> certificate;
    // Cases that give no time are checked at kNow, inside the window, so the date cannot be what
    // refuses them.
    Clock::time_point at = kNow;
  };
  const Case cases[] = {
      {"signed by another host key",
       [&] {
         return build(valid_fields(), [&](core::ByteView spki) {
           return detail::encode_signed_key(good_key, keys.other.sign(signed_message(spki)));
         });
       }},
      {"signature without the prefix",
       [&] {
         return build(valid_fields(), [&](core::ByteView spki) {
           return detail::encode_signed_key(good_key, keys.host.sign(spki));
         });
       }},
      {"signature over another certificate's key",
       [&] {
         const core::Bytes foreign = build(valid_fields(), host);
         return build(valid_fields(), [&](core::ByteView) {
           return detail::encode_signed_key(good_key, keys.host.sign(signed_message(foreign)));
         });
       }},
      {"no libp2p extension", [&] { return build(valid_fields(), nullptr); }},
      {"expired", [&] { return build(valid_fields(), host); }, kNow + 25h},
      {"not yet valid", [&] { return build(valid_fields(), host); }, kNow - 2h},
      {"unknown critical extension",
       [&] {
         auto fields = valid_fields();
         fields.unknown_critical_extension = true;
         return build(fields, host);
       }},
      {"extension with trailing bytes",
       [&] {
         return build(valid_fields(), [&](core::ByteView spki) {
           auto der = host(spki);
           // This byte lies after the SEQUENCE, whose length stays as it was; the next case puts
           // its extra bytes inside.
           der.push_back(0);
           return der;
         });
       }},
      {"extension with a third field",
       [&] {
         return build(valid_fields(), [&](core::ByteView spki) {
           const auto signature = keys.host.sign(signed_message(spki));
           core::Bytes inner = detail::encode_signed_key(good_key, signature);
           // Re-wrap the two fields and a third OCTET STRING in one SEQUENCE.
           core::Bytes out = inner;
           out.push_back(0x04);
           out.push_back(0x00);
           // Byte 1 is the whole length only in DER's short form, so the content must stay within
           // 127 bytes. With 104 bytes of content, out grows from 106 to 108 bytes and the length
           // becomes 106.
           out[1] = static_cast<std::uint8_t>(out.size() - 2);
           return out;
         });
       }},
      {"host key that is not a protobuf key",
       [&] {
         return build(valid_fields(), [&](core::ByteView spki) {
           const core::Bytes garbage{0x01, 0x02, 0x03};
           // The signature is genuine and over the right message, leaving the key encoding as the
           // only defect.
           return detail::encode_signed_key(garbage, keys.host.sign(signed_message(spki)));
         });
       }},
      {"garbage",
       [] {
         return core::Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
       }},
      {"empty", [] { return core::Bytes{}; }},
      {"bytes after the certificate",
       [&] {
         auto der = build(valid_fields(), host);
         der.push_back(0x00);
         return der;
       }},
      {"a byte of the signed part changed",
       [&] {
         // Index 15 follows two 4-byte SEQUENCE headers, a 5-byte version and the serial's 2-byte
         // header. The flip changes no length and leaves the key untouched, so the extension's
         // signature still matches.
         auto der = build(valid_fields(), host);
         // Inside the serial number, near the front of the to-be-signed part.
         der[15] ^= 0x01;
         return der;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto der = c.certificate();
    // No peer id is expected, so a refusal cannot come from comparing ids.
    auto identity = verify_one(der, std::nullopt, c.at);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), ErrorKind::HandshakeFailed) << identity.error().message();
  }
}

TEST(TlsCertificate, ACriticalLibp2pExtensionIsAccepted) {
  Keys keys;
  auto fields = valid_fields();
  fields.extension_critical = true;
  const auto der = build(fields, [&](core::ByteView spki) {
    return detail::encode_signed_key(keys.host.public_key().to_protobuf(),
                                     keys.host.sign(signed_message(spki)));
  });
  auto identity = verify_one(der, keys.host.peer_id());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
}

TEST(TlsCertificate, TheChainHoldsExactlyOneCertificate) {
  Keys keys;
  const auto der = make_tls_certificate(keys.host, kNow).value().certificate_der;
  // Both entries are the same valid certificate, so only their number can be the reason for
  // refusal.
  const core::ByteView two[] = {der, der};
  for (std::span<const core::ByteView> chain :
       {std::span<const core::ByteView>{}, std::span<const core::ByteView>(two)}) {
    auto identity = verify_tls_certificate(chain, kNow);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), ErrorKind::HandshakeFailed);
  }
}

}  // namespace
}  // namespace halvo::libp2p
