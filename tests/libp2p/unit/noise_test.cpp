/*
 * Drives the Noise handshake and cipher states directly, passing messages between two ends in
 * memory with no stream underneath. A recorded table supplies keys, payloads and expected
 * ciphertexts, so an XX run is compared byte for byte as each message is written and then read by
 * the other end. Once the handshake finishes, both ends split into send and receive states that
 * carry on with the recorded transport messages. The remaining tests cover altered messages, calls
 * out of turn, the NK pattern with a right and a wrong responder key, and ciphers with several
 * contexts under one key.
 */
#include "libp2p/noise.h"

#include <gtest/gtest.h>

#include <map>

#include "address/table_fixture.h"

namespace halvo::libp2p {
namespace {

using address::test::from_hex;
using address::test::read_table;
using address::test::to_hex;

struct Vector {
  std::map<std::string, std::string> fields;
  std::vector<std::pair<core::Bytes, std::string>> messages;  // payload, ciphertext hex
};

// Rows named "message" are appended in table order, because the test uses a message's index to
// decide who sends it. Other rows become name and value pairs, where a repeated name keeps its
// last value.
Vector load_xx_vector() {
  Vector v;
  for (const auto& row : read_table("noise_xx_vector.tsv")) {
    if (row[0] == "message") {
      v.messages.emplace_back(from_hex(row[1]), row[2]);
    } else {
      v.fields[row[0]] = row[1];
    }
  }
  return v;
}

crypto::X25519KeyPair key_from_hex(const std::string& hex) {
  return crypto::x25519_from_secret(from_hex(hex)).value();
}

// Fixing the ephemeral key as well as the static one makes the handshake bytes repeatable; with a
// random ephemeral key no recorded ciphertext could match.
NoiseHandshake make_side(const Vector& v, bool initiator) {
  NoiseHandshakeConfig config;
  config.pattern = NoisePattern::XX;
  config.initiator = initiator;
  config.prologue = from_hex(v.fields.at("prologue"));
  config.static_key = key_from_hex(v.fields.at(initiator ? "init_static" : "resp_static"));
  config.ephemeral_key = key_from_hex(v.fields.at(initiator ? "init_ephemeral" : "resp_ephemeral"));
  return NoiseHandshake::create(std::move(config)).value();
}

TEST(NoiseVectors, XxHandshakeAndTransportMatchCacophony) {
  const Vector v = load_xx_vector();
  ASSERT_EQ(v.fields.at("protocol_name"), noise_protocol_name(NoisePattern::XX));
  // Three handshake messages and three transport messages; the loops below index up to 5 on the
  // strength of this check.
  ASSERT_EQ(v.messages.size(), 6u);
  NoiseHandshake initiator = make_side(v, true);
  NoiseHandshake responder = make_side(v, false);

  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Turns alternate from the initiator: it writes messages 0 and 2, the responder writes message
    // 1.
    NoiseHandshake& writer = i % 2 == 0 ? initiator : responder;
    NoiseHandshake& reader = i % 2 == 0 ? responder : initiator;
    ASSERT_TRUE(writer.my_turn());
    auto message = writer.write_message(v.messages[i].first);
    ASSERT_TRUE(message.has_value()) << message.error().message();
    EXPECT_EQ(to_hex(*message), v.messages[i].second);
    auto payload = reader.read_message(*message);
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    EXPECT_EQ(*payload, v.messages[i].first);
  }
  ASSERT_TRUE(initiator.finished());
  ASSERT_TRUE(responder.finished());
  EXPECT_EQ(to_hex(initiator.handshake_hash()), v.fields.at("handshake_hash"));
  EXPECT_EQ(to_hex(responder.handshake_hash()), v.fields.at("handshake_hash"));
  // Neither config sets remote_static, so these keys can only have been learned from the handshake
  // messages.
  EXPECT_EQ(initiator.remote_static(), key_from_hex(v.fields.at("resp_static")).public_key);
  EXPECT_EQ(responder.remote_static(), key_from_hex(v.fields.at("init_static")).public_key);

  auto ikeys = initiator.split().value();
  auto rkeys = responder.split().value();
  for (std::size_t i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    // After the handshake the responder writes first: messages 4 and 6 are its own.
    auto& send = i % 2 == 1 ? rkeys.send : ikeys.send;
    auto& receive = i % 2 == 1 ? ikeys.receive : rkeys.receive;
    // No nonce is passed, so each state counts its own messages: the responder's second one, at
    // index 5, matches only if index 3 was sealed first with the same state.
    auto ct = send.encrypt_with_ad({}, v.messages[i].first);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(to_hex(*ct), v.messages[i].second);
    auto pt = receive.decrypt_with_ad({}, *ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(*pt, v.messages[i].first);
  }
}

TEST(NoiseHandshakeErrors, TamperedMessagesAndWrongTurnsFail) {
  const Vector v = load_xx_vector();
  // Flipping any byte of message 2 (the responder's encrypted static key and payload) makes
  // the initiator refuse it; message 1 is unencrypted, so only its length matters.
  const std::size_t positions[] = {0, 31, 32, 47, 48, 79, 80};
  for (std::size_t at : positions) {
    SCOPED_TRACE(at);
    // Reading and writing advance the handshake, so each position needs a new pair of ends.
    NoiseHandshake initiator = make_side(v, true);
    NoiseHandshake responder = make_side(v, false);
    auto m1 = initiator.write_message({}).value();
    ASSERT_TRUE(responder.read_message(m1).has_value());
    auto m2 = responder.write_message(core::as_bytes("payload")).value();
    // Bytes 0 to 31 are the ephemeral key, 32 to 79 the encrypted static key with its tag, and the
    // payload starts at 80. At 31 this flips the top bit, which X25519 ignores, so the shared
    // secret stays the same and the refusal comes from the transcript hash that authenticates the
    // ciphertext.
    m2[at] ^= 0x80;
    auto read = initiator.read_message(m2);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::HandshakeFailed);
  }
  NoiseHandshake initiator = make_side(v, true);
  EXPECT_FALSE(initiator.read_message(core::Bytes(32)).has_value());  // not its turn to read
  NoiseHandshake responder = make_side(v, false);
  EXPECT_FALSE(responder.write_message({}).has_value());              // not its turn to write
  EXPECT_FALSE(responder.read_message(core::Bytes(31)).has_value());  // short ephemeral key
  EXPECT_FALSE(initiator.split().has_value());                        // not finished
}

TEST(NoiseHandshakeNk, ResponderKeyKnownBeforehandAndWrongKeyFails) {
  auto responder_static = crypto::x25519_generate();
  // Runs a whole NK handshake with the key the initiator believes the responder has, returning the
  // answer's payload or the first read error.
  auto run = [&](const crypto::X25519PublicKey& believed) -> Expected<core::Bytes> {
    NoiseHandshakeConfig ic;
    ic.pattern = NoisePattern::NK;
    ic.initiator = true;
    ic.remote_static = believed;
    NoiseHandshakeConfig rc;
    rc.pattern = NoisePattern::NK;
    rc.initiator = false;
    // The pair is derived again from the secret because the config is moved away and this lambda
    // runs twice.
    rc.static_key = crypto::x25519_from_secret(responder_static.secret_key.view()).value();
    auto i = NoiseHandshake::create(std::move(ic)).value();
    auto r = NoiseHandshake::create(std::move(rc)).value();
    auto m1 = i.write_message(core::as_bytes("request")).value();
    auto p1 = r.read_message(m1);
    // A wrong believed key already shows here: the two ends compute different shared secrets, so
    // the first payload does not decrypt.
    if (!p1)
      return p1;
    auto m2 = r.write_message(core::as_bytes("answer")).value();
    auto p2 = i.read_message(m2);
    if (!p2)
      return p2;
    EXPECT_TRUE(i.finished() && r.finished());
    EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
    return p2;
  };
  EXPECT_EQ(run(responder_static.public_key).value(), core::to_bytes("answer"));
  auto wrong = run(crypto::x25519_generate().public_key);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::HandshakeFailed);
}

}  // namespace
}  // namespace halvo::libp2p

namespace halvo::libp2p {
namespace {

// Every cipher context of a transport state opens what every other sealed under the same nonce:
// the threads that share a batch of frames each use one, and the peer opens the frames with
// whichever of its own contexts takes them.
TEST(NoiseCipherLanes, EveryContextOpensWhatEveryOtherSealed) {
  const core::Bytes key(32, 0x42);
  auto sealer = NoiseCipherState::with_key(key, kNoiseTransportContexts);
  auto opener = NoiseCipherState::with_key(key, kNoiseTransportContexts);
  ASSERT_TRUE(sealer.has_value() && opener.has_value());
  ASSERT_EQ(sealer->contexts(), kNoiseTransportContexts);
  const int lanes = static_cast<int>(kNoiseTransportContexts);
  // Goes up by one for every pairing of size, sealing context and opening context, so no nonce is
  // used for two plaintexts under the key.
  std::uint64_t nonce = 0;
  for (const std::size_t size : {std::size_t{10}, std::size_t{40000}}) {
    for (int seal_lane = 0; seal_lane < lanes; ++seal_lane) {
      for (int open_lane = 0; open_lane < lanes; ++open_lane) {
        SCOPED_TRACE(::testing::Message()
                     << size << " bytes, sealed on " << seal_lane << ", opened on " << open_lane);
        core::Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
          plain[i] = static_cast<std::uint8_t>(i * 7 + nonce);
        const core::ByteView part(plain);
        core::Bytes sealed(size + kNoiseTagSize);
        ASSERT_TRUE(sealer->encrypt_parts_at(nonce, seal_lane, std::span(&part, 1), sealed));
        core::Bytes opened(size);
        ASSERT_TRUE(opener->decrypt_at(nonce, open_lane, sealed, opened));
        EXPECT_EQ(opened, plain);
        ++nonce;
      }
    }
  }
  // An empty part needs room for the tag alone, so the output size is right and the context index,
  // one past the last, is what gets refused.
  const core::ByteView part;
  core::Bytes out(kNoiseTagSize);
  EXPECT_FALSE(sealer->encrypt_parts_at(0, lanes, std::span(&part, 1), out));
}

}  // namespace
}  // namespace halvo::libp2p
