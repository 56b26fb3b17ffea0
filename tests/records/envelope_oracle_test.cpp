// Cross-implementation vectors: envelopes sealed here open in an independent python
// implementation (python3-cryptography, PyNaCl) and the other way round; with the random and
// clock inputs fixed, both produce the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/base64.h"
#include "core/hex.h"
#include "core/time.h"
#include "records/envelope.h"
#include "records/envelope_constants.h"
#include "records/envelope_internal.h"
#include "records/envelope_json.h"
#include "records/records_test_util.h"

namespace halvo::records {
namespace {

using testing::identity_of;
using testing::key_text;
using testing::run_oracle;
using testing::seed_hex;

constexpr const char* kScript = "records_envelope_oracle.py";
// The last character must not be 'c': the message_id row of the tamper table overwrites it with
// 'c' and relies on that being a change.
constexpr const char* kMessageId = "0f8e7d6c-5b4a-4938-8271-605f4e3d2c1b";
// The oracle gets this text as it stands, while our side parses it to a time and prints it again.
// It must therefore already be in the form the sealer prints, here with three fraction digits, or
// the byte comparison would fail.
constexpr const char* kCreatedAt = "2026-12-21T20:15:00.125+00:00";

// Holds the inputs that both implementations must share and the directory through which they
// exchange bodies and envelopes.
class EnvelopeOracleTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so a machine without the interpreter
  // reports skipped tests and not failed ones.
  void SetUp() override {
    if (!testing::have_python()) {
      GTEST_SKIP() << "no /usr/bin/python3";
    }
  }

  // Seals through the internal entry that takes the ephemeral key, nonce, message id and time as
  // arguments, which makes the result repeatable. The recipient is taken by value so that the
  // string outlives the view passed on to the sealer.
  MessageEnvelope seal_fixed(std::uint8_t sender, std::optional<std::string> recipient,
                             std::string_view body) const {
    const detail::SealInputs inputs{ephemeral_, nonce_, kMessageId,
                                    *core::parse_rfc3339(kCreatedAt)};
    const auto identity = identity_of(sender);
    auto envelope = detail::seal_message_envelope_with(
        inputs, symmetric_key_, identity, "chat-é", key_text(identity),
        recipient ? std::optional<std::string_view>(*recipient) : std::nullopt, body,
        kDirectMessageEnvelopeType);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an envelope.
    EXPECT_TRUE(envelope);
    return *envelope;
  }

  testing::CommandResult oracle_seal(std::uint8_t sender, const std::string& recipient,
                                     std::string_view body) const {
    // The body travels in a file, the other inputs as arguments. A recipient of "-" tells the
    // script that there is none. The chat id must stay equal to the one in seal_fixed, or the two
    // envelopes would differ.
    testing::write_file(dir_.file("body"), body);
    return run_oracle(kScript, {"seal", seed_hex(sender), recipient, core::hex_encode(ephemeral_),
                                core::hex_encode(nonce_), kMessageId, "chat-é", kCreatedAt,
                                dir_.file("body"), core::hex_encode(symmetric_key_)});
  }

  // The oracle's verdict on an envelope for `recipient`: 0 opens, 2 bad signature, 3 no decrypt.
  testing::CommandResult oracle_open(std::uint8_t recipient,
                                     const MessageEnvelope& envelope) const {
    testing::write_file(dir_.file("envelope.json"), message_envelope_to_json(envelope));
    auto result = run_oracle(kScript, {"open", seed_hex(recipient), dir_.file("envelope.json"),
                                       core::hex_encode(symmetric_key_), dir_.file("opened")});
    // Only a successful open replaces the output with the plaintext. For the other exit codes the
    // command's own output is left in place for diagnosis. Reading at once matters because the
    // next call uses the same file name.
    if (result.exit_code == 0) {
      result.output = testing::read_file(dir_.file("opened"));
    }
    return result;
  }

  testing::TempDir dir_;
  const core::Bytes ephemeral_ = core::Bytes(32, 0x5A);
  // 24 hex digits give the 12 bytes that a ChaCha20-Poly1305 nonce needs.
  const core::Bytes nonce_ = *core::hex_decode("000102030405060708090a0b");
  // Envelopes without a recipient are sealed under this key. Those for a recipient open without
  // it, as the tamper test shows by passing an empty key.
  const core::Bytes symmetric_key_ = core::Bytes(32, 0xC3);
  // The check mark takes several bytes in UTF-8, so a side that counted characters instead of
  // bytes would show up.
  const std::string body_ = "cross-implementation body ✓";
};

// Ed25519 signatures are deterministic, so with the ephemeral key, nonce, id and time fixed the
// whole JSON text can be compared, signature included. A difference in member order or in the
// escaping of the chat id would fail here too.
TEST_F(EnvelopeOracleTest, SameInputsGiveTheSameEnvelopeInBothImplementations) {
  const std::string bob_text = key_text(identity_of(0x22));
  for (const std::string& recipient : {bob_text, std::string("-")}) {
    const auto ours =
        seal_fixed(0x11, recipient == "-" ? std::nullopt : std::optional(recipient), body_);
    const auto theirs = oracle_seal(0x11, recipient, body_);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
    EXPECT_EQ(message_envelope_to_json(ours), theirs.output) << recipient;
  }
}

TEST_F(EnvelopeOracleTest, EachOpensWhatTheOtherSealed) {
  const auto bob = identity_of(0x22);
  // Ours, with fresh randomness, opened by the oracle.
  auto ours =
      seal_message_envelope(symmetric_key_, identity_of(0x11), "chat", key_text(identity_of(0x11)),
                            key_text(bob), body_, kDirectMessageEnvelopeType);
  ASSERT_TRUE(ours);
  auto opened = oracle_open(0x22, *ours);
  ASSERT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.output, body_);
  auto own_key = seal_message_envelope(symmetric_key_, identity_of(0x11), "chat",
                                       key_text(identity_of(0x11)), std::nullopt, body_, "t");
  // Identity 0x33 is neither sender nor recipient. It can open this envelope because, with no
  // recipient set, only the shared symmetric key counts.
  opened = oracle_open(0x33, *own_key);
  ASSERT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.output, body_);

  // Theirs, read with our reader and opened here.
  for (const std::string& recipient : {key_text(bob), std::string("-")}) {
    const auto theirs = oracle_seal(0x11, recipient, body_);
    ASSERT_EQ(theirs.exit_code, 0);
    auto envelope = parse_message_envelope_json(theirs.output);
    ASSERT_TRUE(envelope) << envelope.error().text();
    // The same call covers both rounds: Bob's identity opens the envelope addressed to him, and
    // the symmetric key opens the one without a recipient.
    auto body = open_message_envelope(symmetric_key_, bob, *envelope);
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, body_);
  }
}

TEST_F(EnvelopeOracleTest, LegacyEnvelopesOpenWhicheverKeyTextSortsFirst) {
  const auto alice = identity_of(0x11);
  const auto bob = identity_of(0x22);
  // For two different strings exactly one of the comparisons is true. Equal key texts would make
  // both false and leave the sort order untested.
  ASSERT_NE(key_text(alice) < key_text(bob), key_text(bob) < key_text(alice));
  // Swapping the roles gives one round where the sender's key text sorts first and one where the
  // recipient's does. Both must reach the same key as the oracle.
  for (auto [sender, recipient] : {std::pair{0x11, 0x22}, std::pair{0x22, 0x11}}) {
    const auto to = identity_of(static_cast<std::uint8_t>(recipient));
    testing::write_file(dir_.file("body"), body_);
    const auto theirs = run_oracle(
        kScript, {"seal-v1", seed_hex(static_cast<std::uint8_t>(sender)), key_text(to),
                  core::hex_encode(nonce_), kMessageId, "chat", kCreatedAt, dir_.file("body")});
    ASSERT_EQ(theirs.exit_code, 0);
    auto envelope = parse_message_envelope_json(theirs.output);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->message_envelope_version, 1);
    EXPECT_EQ(envelope->crypto_suite_version, kCryptoSuiteV1);
    // The caller key is empty, so the message key has to come from Bob's or Alice's own identity
    // and the sender's public key.
    auto body = open_message_envelope({}, to, *envelope);
    ASSERT_TRUE(body) << sender << " " << body.error().debug();
    EXPECT_EQ(*body, body_);
    // The sender reopens its legacy envelope by the static agreement.
    const auto from = identity_of(static_cast<std::uint8_t>(sender));
    // value_or turns a failed open into an empty string, which then differs from the body and
    // fails the check without reading a missing value.
    EXPECT_EQ(open_own_sent_envelope(from, key_text(from), *envelope, std::nullopt).value_or(""),
              body_);
  }
}

TEST_F(EnvelopeOracleTest, MessageKeyAgrees) {
  const auto bob = identity_of(0x22);
  const auto envelope = seal_fixed(0x11, key_text(bob), body_);
  testing::write_file(dir_.file("envelope.json"), message_envelope_to_json(envelope));
  const auto theirs =
      run_oracle(kScript, {"message-key", seed_hex(0x22), dir_.file("envelope.json")});
  ASSERT_EQ(theirs.exit_code, 0);
  auto ours = derive_envelope_message_key(bob, envelope);
  // There are two levels to test: the outer result says whether the derivation failed, the inner
  // optional whether the envelope has a message key to hand out.
  ASSERT_TRUE(ours && *ours);
  EXPECT_EQ(**ours, theirs.output);
}

// The oracle classifies every tampered envelope as we do.
TEST_F(EnvelopeOracleTest, TamperedEnvelopesFailTheSameWayInBoth) {
  struct Row {
    const char* member;
    std::function<void(MessageEnvelope&)> change;
    int oracle_exit;  // 0 opens, 2 bad signature, 3 decryption fails
  };
  // A well-formed key of another identity, so those rows fail on the check itself and not on
  // decoding the text.
  const std::string other_key = key_text(identity_of(0x44));
  // The table splits the members three ways. Changing a signed member gives 2. The type and
  // creation time are neither signed nor used in decryption, so the envelope still opens. The
  // nonce and recipient are not signed either, but decryption depends on them, which gives 3. The
  // ciphertext row picks 'A' or 'B' by the current character, so it always changes something and
  // stays valid base64.
  const std::vector<Row> rows = {
      {"protocol_version", [](auto& e) { e.protocol_version += "x"; }, 2},
      {"message_envelope_version", [](auto& e) { e.message_envelope_version = 7; }, 2},
      {"crypto_suite_version", [](auto& e) { e.crypto_suite_version += "x"; }, 2},
      {"message_id", [](auto& e) { e.message_id.back() = 'c'; }, 2},
      {"chat_id", [](auto& e) { e.chat_id += "x"; }, 2},
      {"ciphertext", [](auto& e) { e.ciphertext[0] = e.ciphertext[0] == 'A' ? 'B' : 'A'; }, 2},
      {"ephemeral_public_key", [&](auto& e) { e.ephemeral_public_key = other_key; }, 2},
      {"sender_public_key", [&](auto& e) { e.sender_public_key = other_key; }, 2},
      {"envelope_type", [](auto& e) { e.envelope_type = "x"; }, 0},
      {"created_at", [](auto& e) { e.created_at = "1999-01-01T00:00:00+00:00"; }, 0},
      {"nonce", [](auto& e) { e.nonce = "AAAAAAAAAAAAAAAA"; }, 3},
      {"recipient_public_key", [&](auto& e) { e.recipient_public_key = other_key; }, 3},
  };
  const auto bob = identity_of(0x22);
  for (const auto& row : rows) {
    // Each row starts from a new envelope, so changes do not add up. With fixed inputs it is the
    // same envelope every time.
    MessageEnvelope envelope = seal_fixed(0x11, key_text(bob), body_);
    row.change(envelope);
    const auto theirs = oracle_open(0x22, envelope);
    EXPECT_EQ(theirs.exit_code, row.oracle_exit) << row.member;
    const auto ours = open_message_envelope({}, bob, envelope);
    // The exit code doubles as the expectation for our own reader, which ties the two error
    // classes together. In this table the default branch stands for 3.
    switch (row.oracle_exit) {
      case 0:
        EXPECT_EQ(ours.value_or(""), body_) << row.member;
        break;
      case 2:
        EXPECT_EQ(ours.error(), core::AppError(core::AppErrorKind::InvalidSignature)) << row.member;
        break;
      default:
        EXPECT_EQ(ours.error(), core::AppError(core::AppErrorKind::MessageDecryptionFailed))
            << row.member;
    }
  }
}

}  // namespace
}  // namespace halvo::records
