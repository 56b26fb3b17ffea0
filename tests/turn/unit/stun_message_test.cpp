/*
 * Checks the STUN reader and writer against published sample messages, hand-made malformed
 * datagrams and messages the builder writes itself. Samples are spelled as hex text and turned
 * into bytes, then parsed; attributes, addresses and error codes are read from the parsed message,
 * and integrity is verified as a separate step with a key the caller supplies. Parsing alone
 * therefore never proves who sent a message. Malformed input has to be refused with a specific
 * error, and damaged input that still parses must stay within its datagram.
 */
#include "turn/stun_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turn/long_term_auth.h"

namespace halvo::turn {
namespace {

// Reads digits in pairs and skips everything else, so spaces can group the bytes freely.
// Upper-case hex letters are skipped too, and an odd digit at the end is dropped without notice,
// so write literals in lower case and in full pairs.
core::Bytes hex(std::string_view text) {
  core::Bytes out;
  // Holds the first digit of a pair, or -1 while none is waiting. "a4" stores 10 and then pushes
  // 10 * 16 + 4 = 164.
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    }
    if (v < 0) {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// The sample messages of RFC 5769.
const core::Bytes kRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
const core::Bytes kIpv4Response =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
const core::Bytes kIpv6Response =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
// Unlike the samples above, this one carries no FINGERPRINT. Damage to it is not caught by a
// checksum, which makes it the sample that takes the byte-change test deepest into the reader.
const core::Bytes kLongTermRequest =
    hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46"
        "53 54 76 79 36 34 73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
// Short-term credentials use the password itself as the HMAC key, so this goes to verify_integrity
// without long_term_key.
constexpr std::string_view kShortTermKey = "VOkJxbRl1RmTxUk/WvJxBt";
// "マトリックス", and the password "The<SOFT HYPHEN>M<ª>tr<Ⅸ>" after SASLprep.
constexpr std::string_view kUser =
    "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
constexpr std::string_view kPassword = "TheMatrIX";

TEST(StunMessage, ReadsTheSampleMessagesAndTheirIntegrity) {
  auto request = StunMessage::parse(kRequest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), stun_method::kBinding);
  EXPECT_EQ(request->message_class(), StunClass::Request);
  // The value is 9 bytes long and padded to 12 with spaces, so a reader that returned the padding
  // would show it here.
  EXPECT_EQ(request->find_text(stun_attr::kUsername), "evtj:h6vY");
  EXPECT_TRUE(request->verify_integrity(core::as_bytes(kShortTermKey)));
  EXPECT_FALSE(request->verify_integrity(core::as_bytes("VOkJxbRl1RmTxUk/WvJxBu")));

  struct Row {
    const core::Bytes* bytes;
    std::string address;
  };
  for (const Row& row : {Row{&kIpv4Response, "192.0.2.1:32853"},
                         Row{&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto response = StunMessage::parse(*row.bytes);
    ASSERT_TRUE(response) << row.address;
    EXPECT_EQ(response->message_class(), StunClass::Success);
    auto mapped = response->find_xor_address(stun_attr::kXorMappedAddress);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->to_string(), row.address);
    EXPECT_TRUE(response->verify_integrity(core::as_bytes(kShortTermKey)));
  }

  auto long_term = StunMessage::parse(kLongTermRequest);
  ASSERT_TRUE(long_term);
  EXPECT_EQ(long_term->find_text(stun_attr::kUsername), std::string(kUser));
  // The long-term key depends on user, realm and password together, so all three must match what
  // the sample was signed with.
  const auto key = long_term_key(PasswordAlgorithm::Md5, kUser, "example.org", kPassword);
  EXPECT_TRUE(long_term->verify_integrity(key.view()));
  // Only the case of the last two letters differs, which must be enough to change the key.
  const auto wrong = long_term_key(PasswordAlgorithm::Md5, kUser, "example.org", "TheMatrix");
  EXPECT_FALSE(long_term->verify_integrity(wrong.view()));
}

// RFC 8489 appendix B.1 as corrected by its errata: the SHA-256 key and MESSAGE-INTEGRITY-SHA256.
TEST(StunMessage, WritesTheSha256IntegrityOfTheSample) {
  // Fixed and not random, because the integrity covers the header and the expected digest holds
  // for this id only.
  const TransactionId transaction{0x78, 0xad, 0x34, 0x33, 0xc6, 0xad,
                                  0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
  StunBuilder request(stun_method::kBinding, StunClass::Request, transaction);
  // The attributes must be added in this order: the digest runs over the bytes before it, so
  // swapping two of them changes the result.
  request.add(stun_attr::kUserhash,
              hex("4a3cf38fef6992bda952c6780417da0f24819415569e60b205c46e41407f1704"));
  request.add_text(stun_attr::kNonce, "obMatJos2AAACf//499k954d6OL34oL9FSTvy64sA");
  request.add_text(stun_attr::kRealm, "example.org");
  request.add(stun_attr::kPasswordAlgorithm, hex("00020000"));
  const auto key = long_term_key(PasswordAlgorithm::Sha256, kUser, "example.org", kPassword);
  // Has to come last, since the test below reads the digest from the end of the message.
  request.add_message_integrity_sha256(key.view());

  const core::Bytes& bytes = request.bytes();
  // Stops the test before the iterator arithmetic below could step in front of the buffer.
  ASSERT_GE(bytes.size(), 32U);
  EXPECT_EQ(core::Bytes(bytes.end() - 32, bytes.end()),
            hex("b5c7bf005b6c52a21c51c5e892f81924136296cb927c4314 9309278cc6518e65"));
  auto parsed = StunMessage::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->verify_integrity_sha256(key.view()));
  EXPECT_FALSE(parsed->verify_integrity(key.view()));  // no SHA-1 integrity to match
}

// The caller writes the length field by hand, so a row can claim a length that its attributes do
// not have. The cookie and a fixed transaction id go between the header's first four bytes and the
// attributes.
core::Bytes message(std::string_view type_and_length, std::string_view attributes) {
  core::Bytes out = hex(type_and_length);
  const core::Bytes tail = hex("2112a442 000102030405060708090a0b");
  out.insert(out.end(), tail.begin(), tail.end());
  const core::Bytes body = hex(attributes);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Takes the bytes by value, so the shared sample stays unchanged. The index must lie within them.
core::Bytes with_byte(core::Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(StunMessage, RefusesMalformedDatagrams) {
  struct Row {
    const char* name;
    core::Bytes bytes;
    StunParseError error;
  };
  // Each row is meant to break one rule. The header is 20 bytes, so 19 are too short; byte 5 is
  // the second byte of the magic cookie; byte 24 is the first value byte of the first attribute,
  // after the 20-byte header and a 4-byte attribute header. The row with the value past the end
  // claims 8 bytes where 4 are left.
  const std::vector<Row> rows = {
      {"empty", {}, StunParseError::TooShort},
      {"header cut", core::Bytes(kRequest.begin(), kRequest.begin() + 19),
       StunParseError::TooShort},
      {"leading bits set", with_byte(kRequest, 0, 0x80), StunParseError::NotStun},
      {"wrong magic cookie", with_byte(kRequest, 5, 0x13), StunParseError::BadMagicCookie},
      {"datagram shorter than its length", core::Bytes(kRequest.begin(), kRequest.end() - 4),
       StunParseError::BadLength},
      {"length not a multiple of 4", message("0001 0005", "8022 0001 41 000000"),
       StunParseError::BadLength},
      {"attribute value past the end", message("0001 0008", "8022 0008 41424344"),
       StunParseError::AttributePastEnd},
      {"padding past the end", message("0001 0008", "8022 0005 41424344"),
       StunParseError::AttributePastEnd},
      {"attribute header cut", message("0001 0004", "8022"), StunParseError::BadLength},
      {"unknown comprehension-required attribute", message("0001 0008", "0031 0004 00000000"),
       StunParseError::UnknownRequired},
      {"fingerprint not last", message("0001 0010", "8028 0004 00000000 8022 0004 41424344"),
       StunParseError::FingerprintNotLast},
      {"fingerprint mismatch", with_byte(kRequest, kRequest.size() - 1, 0xce),
       StunParseError::BadFingerprint},
      {"changed byte under the fingerprint", with_byte(kRequest, 24, 0x54),
       StunParseError::BadFingerprint},
  };
  for (const auto& row : rows) {
    StunParseError error{};
    EXPECT_FALSE(StunMessage::parse(row.bytes, &error)) << row.name;
    // The exact reason is compared too, as a datagram refused by an earlier check would otherwise
    // hide that the intended one no longer works.
    EXPECT_EQ(error, row.error) << row.name << ": " << describe(error);
  }
  // No prefix of a valid message reads as a message.
  for (std::size_t size = 0; size < kRequest.size(); ++size) {
    // A cut that falls exactly between two attributes is refused as well, because the header still
    // states the full length.
    EXPECT_FALSE(StunMessage::parse(core::ByteView(kRequest.data(), size))) << size;
  }
}

// Every single-byte change of the samples is either refused or read within the datagram.
TEST(StunMessage, ChangedBytesNeverReadPastTheDatagram) {
  for (const core::Bytes* sample : {&kRequest, &kIpv6Response, &kLongTermRequest}) {
    for (std::size_t at = 0; at < sample->size(); ++at) {
      // The masks flip the lowest bit, the bit worth 4, the highest bit and all bits. A change of
      // 4 matters in length fields, since it keeps the message length a multiple of 4 and gets
      // past that check.
      for (std::uint8_t mask : {0x01, 0x04, 0x80, 0xff}) {
        core::Bytes changed = *sample;
        changed[at] ^= mask;
        auto parsed = StunMessage::parse(changed);
        if (!parsed) {
          continue;
        }
        // The offset points at the attribute's 4-byte header, so the value ends at offset + 4 +
        // length. The calls after this loop discard their results: they are run so that a bad read
        // in them can show up, for instance under a sanitizer.
        for (const auto& attribute : parsed->attributes()) {
          EXPECT_LE(attribute.offset + 4 + attribute.length, changed.size()) << at;
        }
        (void)parsed->find_xor_address(stun_attr::kXorMappedAddress);
        (void)parsed->error_code();
        (void)parsed->verify_integrity(core::as_bytes(kShortTermKey));
      }
    }
  }
}

TEST(StunMessage, IgnoresWhatFollowsTheIntegrityAndUnknownOptionalAttributes) {
  const TransactionId transaction = new_transaction_id();
  StunBuilder builder(stun_method::kAllocate, StunClass::Success, transaction);
  // Types from 0x8000 up may be ignored by a reader that does not know them, so this one must not
  // make the parse fail. Type 0x0031 below lies in the range that must be understood.
  builder.add(0x8031, core::as_bytes("optional"));
  builder.add_text(stun_attr::kSoftware, "server");
  builder.add_message_integrity(core::as_bytes("key"));
  core::Bytes bytes = builder.bytes();
  // Unauthenticated attributes appended after MESSAGE-INTEGRITY, an unknown required one too.
  const core::Bytes extra = hex("0031 0004 00000000 8022 0004 65766c21");
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  // The header's length field leaves out the 20 header bytes and is stored high byte first.
  // Without this update the 16 added bytes would make the datagram disagree with its length and be
  // refused before the case under test is reached.
  const std::size_t length = bytes.size() - kStunHeaderSize;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);

  auto parsed = StunMessage::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find_text(stun_attr::kSoftware), "server");  // the first, signed one
  // Neither of the two appended attributes may be listed, or a caller could take unsigned data for
  // signed.
  EXPECT_EQ(parsed->attributes().size(), 2U);
  // The length field was rewritten after signing, so this holds only if verification computes the
  // digest with the length that ends at the integrity attribute.
  EXPECT_TRUE(parsed->verify_integrity(core::as_bytes("key")));
  EXPECT_FALSE(parsed->verify_integrity(core::as_bytes("kez")));

  // A change to a signed attribute breaks the integrity.
  core::Bytes changed = builder.bytes();
  // Skips the message header and one attribute header to hit the first value byte. Types and
  // lengths stay intact, so the message still parses and only the integrity can reveal the change.
  changed[kStunHeaderSize + 4] ^= 0x01;
  auto tampered = StunMessage::parse(changed);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->verify_integrity(core::as_bytes("key")));
}

TEST(StunMessage, XorAddressesAndErrorCodesRoundTrip) {
  // An IPv6 address is XORed with the cookie and the transaction id, so reading it back also
  // depends on the id in the header.
  const TransactionId transaction = new_transaction_id();
  StunBuilder builder(stun_method::kAllocate, StunClass::Error, transaction);
  const auto v4 = TransportAddress::parse("203.0.113.9:49152");
  const auto v6 = TransportAddress::parse("[2001:db8::7]:3478");
  ASSERT_TRUE(v4 && v6);
  builder.add_xor_address(stun_attr::kXorRelayedAddress, *v4);
  builder.add_xor_address(stun_attr::kXorPeerAddress, *v6);
  // The class is 4 and the number byte 0x01, and the reason text follows directly after these four
  // bytes.
  builder.add(stun_attr::kErrorCode, hex("00000401 556e61757468"));  // 401 "Unauth"
  builder.add_fingerprint();
  auto parsed = StunMessage::parse(builder.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message_class(), StunClass::Error);
  EXPECT_EQ(parsed->method(), stun_method::kAllocate);
  EXPECT_EQ(parsed->find_xor_address(stun_attr::kXorRelayedAddress), v4);
  EXPECT_EQ(parsed->find_xor_address(stun_attr::kXorPeerAddress), v6);
  EXPECT_EQ(parsed->error_code(), (std::pair<int, std::string>{401, "Unauth"}));

  struct Row {
    const char* value;
    std::optional<int> code;
  };
  // The number byte is binary and not two decimal digits: 0x26 is 38, which gives 438 with class
  // 4. Class 2 and class 7 are out of range, 0x64 is 100 and above the limit of 99, and the last
  // value has 3 bytes where 4 are needed.
  for (const Row& row : {Row{"00000426", 438}, Row{"00000600", 600}, Row{"00000264", {}},
                         Row{"00000700", {}}, Row{"00000364", {}}, Row{"000004", {}}}) {
    StunBuilder b(stun_method::kRefresh, StunClass::Error, transaction);
    b.add(stun_attr::kErrorCode, hex(row.value));
    auto m = StunMessage::parse(b.bytes());
    // A bad error code does not spoil the message; only error_code() comes back empty.
    ASSERT_TRUE(m) << row.value;
    auto code = m->error_code();
    EXPECT_EQ(code ? std::optional<int>(code->first) : std::nullopt, row.code) << row.value;
  }
  // An address of the wrong size for its family is no address.
  StunBuilder bad(stun_method::kBinding, StunClass::Success, transaction);
  // Family 1 is IPv4 and takes 4 address bytes, but 6 follow the port.
  bad.add(stun_attr::kXorMappedAddress, hex("0001 1234 01020304 0506"));
  auto m = StunMessage::parse(bad.bytes());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->find_xor_address(stun_attr::kXorMappedAddress));
}

}  // namespace
}  // namespace halvo::turn
