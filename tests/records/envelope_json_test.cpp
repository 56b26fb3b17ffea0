// The JSON text form of the message envelope: exact writer output and the reader's rules.
#include "records/envelope_json.h"

#include <gtest/gtest.h>

namespace halvo::records {
namespace {

// Fills the recipient key and the ephemeral key together or leaves both unset, since an envelope
// sealed for a recipient carries both. The quotes inside the chat id make each comparison cover
// string escaping as well.
MessageEnvelope sample(bool with_recipient) {
  MessageEnvelope e;
  e.protocol_version = "halvo-p2pmsg/1.3";
  e.message_envelope_version = 2;
  e.crypto_suite_version = "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
  e.envelope_type = "direct_message_envelope";
  e.message_id = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";
  e.chat_id = "chat \"one\"";
  e.sender_public_key = "SENDER=";
  if (with_recipient) {
    e.recipient_public_key = "RECIPIENT=";
    e.ephemeral_public_key = "EPHEMERAL=";
  }
  e.ciphertext = "CIPHER";
  e.nonce = "NONCE";
  e.signature = "SIG";
  e.created_at = "2026-12-21T20:15:00.250+00:00";
  return e;
}

// Compared byte for byte, so member order and the lack of spaces matter. The ephemeral key comes
// last, after created_at, and not beside the recipient key. In these raw strings a backslash
// before a quote is a real character of the JSON text.
constexpr std::string_view kWithRecipient =
    R"({"protocol_version":"halvo-p2pmsg/1.3","message_envelope_version":2,)"
    R"("crypto_suite_version":"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
    R"("envelope_type":"direct_message_envelope","message_id":"6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6",)"
    R"("chat_id":"chat \"one\"","sender_public_key":"SENDER=","recipient_public_key":"RECIPIENT=",)"
    R"("ciphertext":"CIPHER","nonce":"NONCE","signature":"SIG",)"
    R"("created_at":"2026-12-21T20:15:00.250+00:00","ephemeral_public_key":"EPHEMERAL="})";

// The two unset keys are written differently: the recipient stays as null, while the ephemeral key
// has no member at all. The refusal rows further down edit this text, so their search patterns
// must keep matching it exactly.
constexpr std::string_view kWithoutRecipient =
    R"({"protocol_version":"halvo-p2pmsg/1.3","message_envelope_version":2,)"
    R"("crypto_suite_version":"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
    R"("envelope_type":"direct_message_envelope","message_id":"6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6",)"
    R"("chat_id":"chat \"one\"","sender_public_key":"SENDER=","recipient_public_key":null,)"
    R"("ciphertext":"CIPHER","nonce":"NONCE","signature":"SIG",)"
    R"("created_at":"2026-12-21T20:15:00.250+00:00"})";

TEST(EnvelopeJsonTest, WritesMembersInOrderWithNullRecipientAndNoEphemeral) {
  EXPECT_EQ(message_envelope_to_json(sample(true)), kWithRecipient);
  EXPECT_EQ(message_envelope_to_json(sample(false)), kWithoutRecipient);
  for (bool with : {true, false}) {
    auto back = parse_message_envelope_json(message_envelope_to_json(sample(with)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, sample(with));
  }
  // The version is a signed number and the JSON layer puts no lower limit on it. The comma in the
  // pattern marks the end of the number, so -10 would not match.
  MessageEnvelope negative = sample(false);
  negative.message_envelope_version = -1;
  const std::string text = message_envelope_to_json(negative);
  EXPECT_NE(text.find("\"message_envelope_version\":-1,"), std::string::npos);
  EXPECT_EQ(parse_message_envelope_json(text)->message_envelope_version, -1);
}

TEST(EnvelopeJsonTest, ReadsEquivalentForms) {
  // Unknown members are skipped whatever they nest, and "Nonce" counts as unknown because names
  // are case-sensitive. The recipient is missing here and the ephemeral key is null, yet both read
  // as unset, just as in sample(false).
  const std::string reordered =
      R"({"created_at":"2026-12-21T20:15:00.250+00:00","signature":"SIG","nonce":"NONCE",)"
      R"("ciphertext":"CIPHER","extra":[{"deep":[1,{"x":null}]}],"sender_public_key":"SENDER=",)"
      R"("chat_id":"chat \"one\"","message_id":"6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6",)"
      R"("Nonce":"ignored","envelope_type":"direct_message_envelope",)"
      R"("crypto_suite_version":"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
      R"("message_envelope_version":2,"protocol_version":"halvo-p2pmsg/1.3",)"
      R"("ephemeral_public_key":null})"
      "\n";
  // The array form has no names, so the values must stand in the writer's order and the two
  // optional keys still need a null: the eighth value is the recipient, the thirteenth the
  // ephemeral key. Whitespace around the array is accepted.
  const std::string positional =
      R"( ["halvo-p2pmsg/1.3",2,"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
      R"("direct_message_envelope","6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6","chat \"one\"",)"
      R"("SENDER=",null,"CIPHER","NONCE","SIG","2026-12-21T20:15:00.250+00:00",null] )";
  for (const std::string& text : {reordered, positional}) {
    auto read = parse_message_envelope_json(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, sample(false));
    // Written again in the one canonical form.
    EXPECT_EQ(message_envelope_to_json(*read), kWithoutRecipient);
  }
}

TEST(EnvelopeJsonTest, RefusesWithFixedTexts) {
  const std::string base(kWithoutRecipient);
  // Edits the first match in a valid text, so a row differs from it in one place and has one cause
  // of failure. A pattern that is not found makes std::string::replace throw std::out_of_range,
  // which fails the test instead of checking unchanged text.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    std::string text;
    std::string error;  // the message without the position
  };
  // Some rows sit on a boundary. 9223372036854775808 is one above the largest i64, so it is an
  // invalid value and not an invalid type; 2.0 is refused although it is whole. A second null
  // recipient is still a duplicate, so seeing a member must be tracked apart from its value.
  // Twelve array elements are an invalid length, but a fourteenth is reported as trailing
  // characters.
  const std::vector<Row> rows = {
      {"\"text\"", "invalid type: string \"text\", expected struct MessageEnvelope"},
      {"42", "invalid type: integer `42`, expected struct MessageEnvelope"},
      {replace("\"nonce\":\"NONCE\",", ""), "missing field `nonce`"},
      {replace("\"nonce\":\"NONCE\"", "\"Nonce\":\"NONCE\""), "missing field `nonce`"},
      // Both the first and the last required member missing: the first one is named.
      {R"({"message_envelope_version":2,"crypto_suite_version":"s","envelope_type":"t",)"
       R"("message_id":"m","chat_id":"c","sender_public_key":"k","ciphertext":"x",)"
       R"("nonce":"n","signature":"s"})",
       "missing field `protocol_version`"},
      {replace("\"nonce\":\"NONCE\"", "\"nonce\":\"NONCE\",\"nonce\":\"NONCE\""),
       "duplicate field `nonce`"},
      {replace("\"recipient_public_key\":null",
               "\"recipient_public_key\":null,"
               "\"recipient_public_key\":null"),
       "duplicate field `recipient_public_key`"},
      {replace("\"message_envelope_version\":2", "\"message_envelope_version\":2.0"),
       "invalid type: floating point `2.0`, expected i64"},
      {replace("\"message_envelope_version\":2", "\"message_envelope_version\":\"2\""),
       "invalid type: string \"2\", expected i64"},
      {replace("\"message_envelope_version\":2",
               "\"message_envelope_version\":9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {replace("\"chat_id\":\"chat \\\"one\\\"\"", "\"chat_id\":7"),
       "invalid type: integer `7`, expected a string"},
      {replace("\"recipient_public_key\":null", "\"recipient_public_key\":false"),
       "invalid type: boolean `false`, expected a string"},
      {R"(["halvo-p2pmsg/1.3",2,"s","t","m","c","k",null,"x","n","s","t"])",
       "invalid length 12, expected struct MessageEnvelope with 13 elements"},
      {R"(["halvo-p2pmsg/1.3",2,"s","t","m","c","k",null,"x","n","s","t",null,1])",
       "trailing characters"},
      {base + " {}", "trailing characters"},
  };
  // The message is compared without its position, so a row need not give a line and column; that a
  // position exists is checked separately.
  for (const auto& row : rows) {
    auto read = parse_message_envelope_json(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().message(), row.error) << row.text;
    EXPECT_TRUE(read.error().has_position()) << row.text;
  }
}

// The matcher returns the member's place in the writer's order, 0 to 12, the same order the array
// form uses. Case and a trailing space both count, and a name without a match gives nullopt, not
// an index past the end.
TEST(EnvelopeJsonTest, MemberMatcherIsExact) {
  EXPECT_EQ(message_envelope_member("protocol_version"), 0U);
  EXPECT_EQ(message_envelope_member("ephemeral_public_key"), 12U);
  EXPECT_EQ(message_envelope_member("Nonce"), std::nullopt);
  EXPECT_EQ(message_envelope_member("nonce "), std::nullopt);
  EXPECT_EQ(message_envelope_member(""), std::nullopt);
}

}  // namespace
}  // namespace halvo::records
