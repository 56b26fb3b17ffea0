// Sealing, verifying and opening message envelopes, in both agreements and both versions.
#include "records/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "records/envelope_constants.h"
#include "records/envelope_internal.h"
#include "records/records_test_util.h"

namespace halvo::records {
namespace {

using core::AppError;
using core::AppErrorKind;
using testing::identity_of;
using testing::key_text;

// The identities come from fixed seeds, while the storage key is random. GoogleTest builds a new
// fixture for each test, so no test can depend on a particular storage key or on one left by
// another test.
class EnvelopeTest : public ::testing::Test {
 protected:
  const crypto::Ed25519KeyPair alice_ = identity_of(0x11);
  const crypto::Ed25519KeyPair bob_ = identity_of(0x22);
  const std::string alice_text_ = key_text(alice_);
  const std::string bob_text_ = key_text(bob_);
  const core::Bytes storage_key_ = crypto::random_bytes(32);

  // Naming a recipient selects the ephemeral agreement. The storage key is still passed, but Bob
  // opens the result without it.
  MessageEnvelope seal_for_bob(std::string_view body = "hello bob") const {
    auto envelope = seal_message_envelope(storage_key_, alice_, "chat-1", alice_text_, bob_text_,
                                          body, kDirectMessageEnvelopeType);
    EXPECT_TRUE(envelope) << envelope.error().debug();
    return *envelope;
  }
  // With no recipient the body is sealed directly under the storage key, so whoever holds that key
  // can open it, whatever their identity.
  MessageEnvelope seal_for_self(std::string_view body = "note to self") const {
    auto envelope = seal_message_envelope(storage_key_, alice_, "chat-1", alice_text_, std::nullopt,
                                          body, kDirectMessageEnvelopeType);
    EXPECT_TRUE(envelope) << envelope.error().debug();
    return *envelope;
  }
  // Re-signs an envelope after a test changed it, as a dishonest sender would.
  void resign(MessageEnvelope& envelope, const crypto::Ed25519KeyPair& signer) const {
    // The signing text is built from the envelope's current members, so this must run after the
    // last change to a signed one. The signer must also be the identity named in
    // sender_public_key, or verification fails.
    envelope.signature =
        core::base64_encode(signer.sign(core::as_bytes(envelope_signing_text(envelope))));
  }
};

TEST_F(EnvelopeTest, SealedForRecipientCarriesVersionTwoAndOpensOnlyForThem) {
  const MessageEnvelope envelope = seal_for_bob("héllo, bob");
  EXPECT_EQ(envelope.protocol_version, "halvo-p2pmsg/1.3");
  EXPECT_EQ(envelope.message_envelope_version, 2);
  EXPECT_EQ(envelope.crypto_suite_version, "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2");
  EXPECT_EQ(envelope.envelope_type, "direct_message_envelope");
  EXPECT_EQ(envelope.message_id.size(), 36U);
  EXPECT_EQ(envelope.sender_public_key, alice_text_);
  EXPECT_EQ(envelope.recipient_public_key, bob_text_);
  ASSERT_TRUE(envelope.ephemeral_public_key);
  // Base64 turns every 3 bytes, or the remainder, into 4 characters: a 32-byte key gives 44, the
  // 12-byte nonce below 16 and the 64-byte signature 88.
  EXPECT_EQ(envelope.ephemeral_public_key->size(), 44U);
  EXPECT_EQ(envelope.nonce.size(), 16U);
  EXPECT_EQ(envelope.signature.size(), 88U);
  EXPECT_TRUE(verify_message_envelope(envelope));

  // The empty caller key shows that Bob's identity and the envelope are enough to derive the
  // message key.
  auto opened = open_message_envelope({}, bob_, envelope);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(*opened, "héllo, bob");
  // Neither the sender nor a third identity can open it.
  EXPECT_EQ(open_message_envelope({}, alice_, envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  // The signature is valid whoever reads the envelope, so a wrong reader is refused at decryption
  // and not with InvalidSignature.
  EXPECT_EQ(open_message_envelope({}, identity_of(0x33), envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
}

// Body, sender and recipient are the same in both seals, so each difference must come from values
// drawn during the seal.
TEST_F(EnvelopeTest, EverySealUsesFreshIdNonceAndEphemeralKey) {
  const MessageEnvelope a = seal_for_bob("same");
  const MessageEnvelope b = seal_for_bob("same");
  EXPECT_NE(a.message_id, b.message_id);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ephemeral_public_key, b.ephemeral_public_key);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST_F(EnvelopeTest, SealedUnderCallerKeyOpensOnlyWithThatKey) {
  const MessageEnvelope envelope = seal_for_self();
  EXPECT_EQ(envelope.message_envelope_version, 2);
  EXPECT_EQ(envelope.crypto_suite_version, kCryptoSuiteV2);
  EXPECT_FALSE(envelope.recipient_public_key);
  EXPECT_FALSE(envelope.ephemeral_public_key);
  // Bob did not seal this and is not named in it, yet he opens it with the storage key. The check
  // below is the reverse: Alice sealed it but fails with another key.
  auto opened = open_message_envelope(storage_key_, bob_, envelope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "note to self");
  EXPECT_EQ(open_message_envelope(crypto::random_bytes(32), alice_, envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  // A caller key of the wrong length cannot seal.
  EXPECT_EQ(seal_message_envelope(core::Bytes(31), alice_, "c", alice_text_, std::nullopt, "x",
                                  kDirectMessageEnvelopeType)
                .error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

// Which members the signature covers, and which break decryption instead.
TEST_F(EnvelopeTest, TamperTable) {
  // Opens and BadSignature mean that verifying and opening agree. DecryptFails means that the
  // signature still verifies and only opening fails, which can happen only for a member outside
  // the signed text.
  enum class Outcome { Opens, BadSignature, DecryptFails };
  struct Row {
    const char* member;
    std::function<void(MessageEnvelope&)> change;
    Outcome outcome;
  };
  // It has the right length of 12 bytes, so its row fails because the nonce is a different one and
  // not because of its size.
  const std::string other_nonce = core::base64_encode(crypto::random_bytes(12));
  const std::string other_key = key_text(identity_of(0x44));
  // Rows that overwrite one character choose between two letters by the current value, because
  // message id, ciphertext and signature differ on every run and a fixed letter could leave them
  // unchanged. A changed version or suite name is reported as a bad signature, not as an
  // unsupported version.
  const std::vector<Row> rows = {
      {"protocol_version", [](auto& e) { e.protocol_version = "halvo-p2pmsg/1.4"; },
       Outcome::BadSignature},
      {"message_envelope_version", [](auto& e) { e.message_envelope_version = 3; },
       Outcome::BadSignature},
      {"crypto_suite_version", [](auto& e) { e.crypto_suite_version += "x"; },
       Outcome::BadSignature},
      {"message_id", [](auto& e) { e.message_id[0] = e.message_id[0] == 'a' ? 'b' : 'a'; },
       Outcome::BadSignature},
      {"chat_id", [](auto& e) { e.chat_id = "chat-2"; }, Outcome::BadSignature},
      {"ciphertext", [](auto& e) { e.ciphertext[2] = e.ciphertext[2] == 'A' ? 'B' : 'A'; },
       Outcome::BadSignature},
      {"ephemeral_public_key",
       [&](auto& e) { e.ephemeral_public_key = key_text(identity_of(0x55)); },
       Outcome::BadSignature},
      {"sender_public_key", [&](auto& e) { e.sender_public_key = other_key; },
       Outcome::BadSignature},
      {"signature", [](auto& e) { e.signature[5] = e.signature[5] == 'A' ? 'B' : 'A'; },
       Outcome::BadSignature},
      {"envelope_type", [](auto& e) { e.envelope_type = "other"; }, Outcome::Opens},
      {"created_at", [](auto& e) { e.created_at = "2001-01-01T00:00:00+00:00"; }, Outcome::Opens},
      {"nonce", [&](auto& e) { e.nonce = other_nonce; }, Outcome::DecryptFails},
      {"recipient_public_key", [&](auto& e) { e.recipient_public_key = other_key; },
       Outcome::DecryptFails},
  };
  for (const auto& row : rows) {
    MessageEnvelope envelope = seal_for_bob();
    row.change(envelope);
    // Verifying on its own is what separates the last two outcomes, since opening fails in both of
    // them.
    const auto verified = verify_message_envelope(envelope);
    const auto opened = open_message_envelope({}, bob_, envelope);
    switch (row.outcome) {
      case Outcome::Opens:
        EXPECT_TRUE(verified) << row.member;
        EXPECT_EQ(opened.value_or("<failed>"), "hello bob") << row.member;
        break;
      case Outcome::BadSignature:
        EXPECT_EQ(verified.error(), AppError(AppErrorKind::InvalidSignature)) << row.member;
        EXPECT_EQ(opened.error(), AppError(AppErrorKind::InvalidSignature)) << row.member;
        break;
      case Outcome::DecryptFails:
        EXPECT_TRUE(verified) << row.member;
        EXPECT_EQ(opened.error(), AppError(AppErrorKind::MessageDecryptionFailed)) << row.member;
        break;
    }
  }
}

// Two kinds of failure are kept apart: text that is not base64 gives the internal decoding error,
// while text that decodes to the wrong number of bytes counts as an invalid signature.
TEST_F(EnvelopeTest, MalformedKeyAndSignatureTexts) {
  const AppError invalid_base64 = AppError::internal("invalid base64");
  struct Row {
    const char* what;
    std::function<void(MessageEnvelope&)> change;
    AppError error;
  };
  // The signature of 64 bytes already ends in two padding signs, so one more makes 89 characters,
  // which is not valid base64. The last two rows decode correctly but are one byte short of a
  // 32-byte key and a 64-byte signature.
  const std::vector<Row> rows = {
      {"sender not base64", [](auto& e) { e.sender_public_key = "not base64!"; }, invalid_base64},
      {"signature not base64", [](auto& e) { e.signature += "="; }, invalid_base64},
      {"sender of 31 bytes",
       [](auto& e) { e.sender_public_key = core::base64_encode(core::Bytes(31, 7)); },
       AppErrorKind::InvalidSignature},
      {"signature of 63 bytes",
       [](auto& e) { e.signature = core::base64_encode(core::Bytes(63, 7)); },
       AppErrorKind::InvalidSignature},
  };
  for (const auto& row : rows) {
    MessageEnvelope envelope = seal_for_bob();
    row.change(envelope);
    EXPECT_EQ(verify_message_envelope(envelope).error(), row.error) << row.what;
  }
}

TEST_F(EnvelopeTest, RecipientKeyTextsThatCannotBeUsed) {
  struct Row {
    std::string recipient;
    AppError error;
  };
  // Bytes that are not the encoding of a curve point (y = p, not canonical and not on it).
  core::Bytes not_a_point(32, 0xFF);
  not_a_point[31] = 0x7F;
  // A trailing newline is not trimmed, so the first row fails in decoding. The others decode, but
  // their bytes cannot serve as a key, and that is reported as an encryption failure.
  const std::vector<Row> rows = {
      {bob_text_ + "\n", AppError::internal("invalid base64")},
      {core::base64_encode(core::Bytes(31, 1)), AppErrorKind::MessageEncryptionFailed},
      {core::base64_encode(not_a_point), AppErrorKind::MessageEncryptionFailed},
      // The identity point has small order: no shared secret could be agreed with it.
      {core::base64_encode(core::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       AppErrorKind::MessageEncryptionFailed},
  };
  for (const auto& row : rows) {
    auto sealed = seal_message_envelope(storage_key_, alice_, "c", alice_text_, row.recipient, "x",
                                        kDirectMessageEnvelopeType);
    // Must be ASSERT, because the next line reads the error, which exists only if sealing failed.
    ASSERT_FALSE(sealed) << row.recipient;
    EXPECT_EQ(sealed.error(), row.error) << row.recipient;
  }
}

// Converted recipient keys are kept between seals: with more recipients than the table holds,
// sealed twice in turn, every envelope still opens for its own recipient only, and a key that
// was refused stays refused after good keys were kept.
TEST_F(EnvelopeTest, ManyRecipientsInTurnEachOpenOnlyTheirOwn) {
  std::vector<crypto::Ed25519KeyPair> recipients;
  for (int i = 0; i < 100; ++i) {
    // The seeds run from 0x40 to 0xA3, so they fit in one byte, are all different and do not meet
    // those of Alice and Bob.
    recipients.push_back(identity_of(static_cast<std::uint8_t>(0x40 + i)));
  }
  core::Bytes not_a_point(32, 0xFF);
  not_a_point[31] = 0x7F;
  const std::string refused = core::base64_encode(not_a_point);
  // The second pass asks for each key again after 99 others have been used. A table that returned
  // the conversion of another recipient would produce an envelope that its own recipient cannot
  // open.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      const std::string text = key_text(recipients[i]);
      // The index in the body makes a mix-up between recipients visible in the text as well.
      auto sealed = seal_message_envelope(storage_key_, alice_, "c", alice_text_, text,
                                          "to " + std::to_string(i), kDirectMessageEnvelopeType);
      ASSERT_TRUE(sealed) << sealed.error().debug();
      auto opened = open_message_envelope({}, recipients[i], *sealed);
      ASSERT_TRUE(opened) << i << ": " << opened.error().debug();
      EXPECT_EQ(*opened, "to " + std::to_string(i));
      // The modulo wraps round, so recipient 99 is checked against recipient 0.
      const auto& other = recipients[(i + 1) % recipients.size()];
      EXPECT_FALSE(open_message_envelope({}, other, *sealed)) << i;
    }
    // Tried once in each pass, so the second attempt follows both an earlier refusal and two
    // rounds of good keys. Neither may turn the bad key into an accepted one.
    auto bad = seal_message_envelope(storage_key_, alice_, "c", alice_text_, refused, "x",
                                     kDirectMessageEnvelopeType);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), AppError(AppErrorKind::MessageEncryptionFailed));
  }
}

TEST_F(EnvelopeTest, StaticAgreementOpensLegacyAndEphemeralLessEnvelopes) {
  // Alice seals under the static key and marks the envelope for Bob without an ephemeral key.
  for (std::int64_t version : {1, 2}) {
    auto key = derive_static_message_key(alice_, alice_text_, bob_text_);
    ASSERT_TRUE(key);
    // A normal seal for a recipient always adds an ephemeral key. To get an envelope without one,
    // the static key is passed as the caller key with no recipient, and Bob's key text is filled
    // in afterwards.
    auto envelope = seal_message_envelope(key->view(), alice_, "chat-1", alice_text_, std::nullopt,
                                          "static body", "t");
    ASSERT_TRUE(envelope);
    envelope->recipient_public_key = bob_text_;
    envelope->message_envelope_version = version;
    envelope->crypto_suite_version = version == 1 ? kCryptoSuiteV1 : kCryptoSuiteV2;
    // Version and suite are part of the signed text, so without a new signature opening would stop
    // at InvalidSignature before reaching the agreement.
    resign(*envelope, alice_);
    auto opened = open_message_envelope({}, bob_, *envelope);
    ASSERT_TRUE(opened) << version << " " << opened.error().debug();
    EXPECT_EQ(*opened, "static body");
    // The sender reopens it by the same static agreement, with no stored key.
    auto own = open_own_sent_envelope(alice_, alice_text_, *envelope, std::nullopt);
    ASSERT_TRUE(own) << version;
    EXPECT_EQ(*own, "static body");
    // This is a success that holds no key: without an ephemeral key there is no per-message key to
    // hand out, and that is not treated as an error.
    EXPECT_EQ(derive_envelope_message_key(bob_, *envelope).value(), std::nullopt) << version;
  }
}

TEST_F(EnvelopeTest, StaticKeyIsTheSameOnBothSides) {
  auto from_alice = derive_static_message_key(alice_, alice_text_, bob_text_);
  auto from_bob = derive_static_message_key(bob_, bob_text_, alice_text_);
  ASSERT_TRUE(from_alice && from_bob);
  // Each side combines its own private key with the other's public key. X25519 gives both the same
  // secret, and the derivation must not depend on who passes which key text first.
  EXPECT_TRUE(from_alice->equals(from_bob->view()));
  // A fixed shared secret leaves the key texts as the only input that varies in the derivations
  // below.
  const core::Bytes shared(32, 9);
  auto ab = derive_message_key_v1(shared, "abc", "abd");
  auto ba = derive_message_key_v1(shared, "abd", "abc");
  // One text is a prefix of the other, the edge case for ordering: "ab" sorts before "abc", and
  // swapping the arguments must still give the same key.
  auto prefix = derive_message_key_v1(shared, "ab", "abc");
  auto prefix_swapped = derive_message_key_v1(shared, "abc", "ab");
  EXPECT_TRUE(ab->equals(ba->view()));
  EXPECT_TRUE(prefix->equals(prefix_swapped->view()));
  EXPECT_FALSE(ab->equals(prefix->view()));
  // The v2 derivation binds the recipient text as given.
  auto v2 = derive_message_key_v2(shared, "abc");
  auto v2_other = derive_message_key_v2(shared, "abd");
  EXPECT_FALSE(v2->equals(v2_other->view()));
  // Same shared secret, but the two versions must not produce the same key.
  EXPECT_FALSE(v2->equals(ab->view()));
}

TEST_F(EnvelopeTest, RecipientHandsOutMessageKeyForSenderToReopen) {
  const MessageEnvelope envelope = seal_for_bob("restore me");
  // Alice's envelope holds only the public half of the ephemeral key, so Bob, whose identity can
  // complete the agreement, derives the message key for her. The 44 characters checked below are
  // the base64 form of 32 bytes.
  auto key_text = derive_envelope_message_key(bob_, envelope);
  ASSERT_TRUE(key_text && *key_text);
  EXPECT_EQ((*key_text)->size(), 44U);
  // With the key handed over, Alice needs no agreement at all; her key text is what shows that the
  // envelope is her own.
  auto reopened = open_own_sent_envelope(alice_, alice_text_, envelope, **key_text);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_EQ(*reopened, "restore me");
  // Without the key the static derivation cannot open a version-2 envelope.
  EXPECT_EQ(open_own_sent_envelope(alice_, alice_text_, envelope, std::nullopt).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  // No key for an envelope under a caller key.
  EXPECT_EQ(derive_envelope_message_key(bob_, seal_for_self()).value(), std::nullopt);
}

TEST_F(EnvelopeTest, OpenOwnSentRefusals) {
  const MessageEnvelope envelope = seal_for_bob();
  const std::string key31 = core::base64_encode(core::Bytes(31, 3));
  // A handed-over key that decodes to 31 bytes counts as a failed decryption, while text that
  // cannot be decoded, as in the next check, keeps the decoding error.
  EXPECT_EQ(open_own_sent_envelope(alice_, alice_text_, envelope, key31).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  EXPECT_EQ(open_own_sent_envelope(alice_, alice_text_, envelope, "####").error(),
            AppError::internal("invalid base64"));
  // Another sender's envelope is refused before its (broken) signature is looked at.
  MessageEnvelope foreign = envelope;
  foreign.signature = "garbage";
  EXPECT_EQ(open_own_sent_envelope(bob_, bob_text_, foreign, std::nullopt).error(),
            AppError(AppErrorKind::InvalidSignature));
  // This envelope was sealed under the storage key, which the call does not receive. It also names
  // no recipient to agree with, so it cannot be reopened this way.
  EXPECT_EQ(open_own_sent_envelope(alice_, alice_text_, seal_for_self(), std::nullopt).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
}

TEST_F(EnvelopeTest, EphemeralKeyThatCannotAgree) {
  MessageEnvelope envelope = seal_for_bob();
  envelope.ephemeral_public_key = core::base64_encode(core::Bytes(31, 5));
  // The ephemeral key is signed, so the changed envelope needs a new signature. Otherwise the open
  // below would report InvalidSignature and never reach the key of 31 bytes.
  resign(envelope, alice_);
  EXPECT_EQ(open_message_envelope({}, bob_, envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  EXPECT_EQ(derive_envelope_message_key(bob_, envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  // A small-order X25519 point (u = 0) would give an all-zero shared secret.
  envelope.ephemeral_public_key = core::base64_encode(core::Bytes(32, 0));
  resign(envelope, alice_);
  EXPECT_EQ(open_message_envelope({}, bob_, envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  // This time the envelope is not signed again, and the derivation still reports the decoding
  // error and not a bad signature.
  envelope.ephemeral_public_key = "%%%";
  EXPECT_EQ(derive_envelope_message_key(bob_, envelope).error(),
            AppError::internal("invalid base64"));
}

TEST_F(EnvelopeTest, BodyThatIsNotUtf8DoesNotOpen) {
  // The length is given explicitly, and neither byte can occur in UTF-8. Sealing accepts any
  // bytes; the text check comes on opening and gives the same error as a failed decryption.
  const std::string bad("\xff\xfe", 2);
  auto envelope = seal_message_envelope(storage_key_, alice_, "c", alice_text_, bob_text_, bad,
                                        kDirectMessageEnvelopeType);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(open_message_envelope({}, bob_, *envelope).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
}

TEST_F(EnvelopeTest, CreatedAtShowsTheFewestFractionDigits) {
  using namespace std::chrono;
  const auto second = sys_days{2026y / 12 / 21} + 20h + 15min;
  // Fractions are printed in groups of three digits: none for a whole second, .250 and not .25 for
  // 250 ms, .250500 and not .2505 for 250500 µs. The casts bring the offsets to the clock's own
  // tick, which differs between platforms.
  const std::vector<std::pair<system_clock::duration, std::string>> rows = {
      {system_clock::duration::zero(), "2026-12-21T20:15:00+00:00"},
      {duration_cast<system_clock::duration>(250ms), "2026-12-21T20:15:00.250+00:00"},
      {duration_cast<system_clock::duration>(250500us), "2026-12-21T20:15:00.250500+00:00"},
  };
  const core::Bytes nonce(12, 1);
  for (const auto& [offset, text] : rows) {
    // The ephemeral input can stay empty because these envelopes have no recipient and so need no
    // agreement. Fixing the time here is what makes the printed text predictable.
    detail::SealInputs inputs{{}, nonce, "00000000-0000-4000-8000-000000000000", second + offset};
    auto envelope = detail::seal_message_envelope_with(inputs, storage_key_, alice_, "c",
                                                       alice_text_, std::nullopt, "x", "t");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->created_at, text);
  }
}

}  // namespace
}  // namespace halvo::records
