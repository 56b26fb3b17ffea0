// Message body forms: what the sender writes, how a body is read, and the receipt checks.
#include "records/message_body.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "records/envelope_constants.h"
#include "records/records_test_util.h"

namespace halvo::records {
namespace {

using core::AppError;
using core::AppErrorKind;

// The author value is not a whole base64 text, yet QuoteChecks expects this quote to pass, so a
// quote's author is checked for length and not decoded.
QuotedMessageWire sample_quote() {
  return {"q-1", "earlier words", "author="};
}

// A manifest that passes every check, so a test can spoil one member and know what caused the
// refusal. The numbers depend on each other: 262145 bytes is one byte more than a 262144-byte
// chunk, which makes chunk_count 2. Digest and key are 32 bytes each, filled with different values
// so that swapping them would show in the written text.
AttachmentManifestWire sample_manifest() {
  AttachmentManifestWire m;
  m.transfer_id = "tr_1-A";
  m.file_name = "photo.jpg";
  m.mime_type = "image/jpeg";
  m.media_kind = "image";
  m.size_bytes = 262145;
  m.sha256_b64 = core::base64_encode(core::Bytes(32, 1));
  m.file_key_b64 = core::base64_encode(core::Bytes(32, 2));
  m.chunk_size = 262144;
  m.chunk_count = 2;
  return m;
}

// Leaves quote, attachment, mutation and control unset. Comparisons cover the whole struct, so a
// parse that also filled one of those would not equal this.
ParsedMessageBody plain(std::string text) {
  ParsedMessageBody p;
  p.text = std::move(text);
  return p;
}

// Compares exact text, so member order, spacing and the version number are all pinned. Changing
// the order of the written members breaks this test even where the reader would still accept them.
TEST(MessageBodyTest, WrittenForms) {
  // With neither quote nor attachment the text goes out bare, without a record around it.
  EXPECT_EQ(build_plaintext_v2("just text", std::nullopt, std::nullopt), "just text");
  // The absent attachment is left out of the record, not written as null; the file case below does
  // the same with the quote.
  EXPECT_EQ(build_plaintext_v2("hi", sample_quote(), std::nullopt),
            R"({"_halvo_msg_v":2,"text":"hi","quote":{"message_id":"q-1",)"
            R"("excerpt":"earlier words","author_public_key":"author="}})");
  const std::string with_file = build_plaintext_v2("f", std::nullopt, sample_manifest());
  EXPECT_EQ(with_file,
            R"({"_halvo_msg_v":2,"text":"f","attachment":{"transfer_id":"tr_1-A",)"
            R"("file_name":"photo.jpg","mime_type":"image/jpeg","media_kind":"image",)"
            R"("size_bytes":262145,"sha256_b64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
            R"("file_key_b64":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","chunk_size":262144,)"
            R"("chunk_count":2}})");
  // An edit carries its new text, while a removal has no text member at all.
  EXPECT_EQ(build_plaintext_v3(MessageMutation::edit("m-1", "new")),
            R"({"_halvo_msg_v":3,"op":"edit","target":"m-1","text":"new"})");
  EXPECT_EQ(build_plaintext_v3(MessageMutation::remove("m-1")),
            R"({"_halvo_msg_v":3,"op":"delete","target":"m-1"})");
  EXPECT_EQ(build_plaintext_v4({AttachmentAction::Resume, "m-1", "tr", 7}),
            R"({"_halvo_msg_v":4,"ctl":"attachment","action":"resume","target":"m-1",)"
            R"("transfer_id":"tr","seq":7})");
  // Each written record reads back as what it was built from.
  EXPECT_EQ(parse_message_plaintext(with_file).attachment, sample_manifest());
  // Comparing the whole mutation checks operation, target and text together.
  EXPECT_EQ(
      parse_message_plaintext(build_plaintext_v3(MessageMutation::edit("m-1", "new"))).mutation,
      MessageMutation::edit("m-1", "new"));
  // Starts from the action names, so the name-to-value and value-to-name mappings must agree for
  // all five. The seq of -3 shows that the number is signed and keeps its sign through writing and
  // reading.
  for (std::string_view action : {"pause", "decline", "accept", "resume", "cancel"}) {
    const AttachmentControl control{*attachment_action_from_text(action), "m", "t", -3};
    EXPECT_EQ(parse_message_plaintext(build_plaintext_v4(control)).attachment_control, control);
  }
}

// Reading a body has no failure result: whatever fits none of the record forms comes back as text.
// Each near miss below must therefore fall through to the complete body and not to a half-filled
// record.
TEST(MessageBodyTest, ParsingTriesControlThenMutationThenTextRecord) {
  ParsedMessageBody control;
  control.attachment_control = AttachmentControl{AttachmentAction::Pause, "m-1", "tr", 3};
  ParsedMessageBody edit_empty;
  // An edit to empty text is still an edit. It is the expected result both when the text member is
  // missing and when it is null.
  edit_empty.mutation = MessageMutation::edit("m-1", "");
  ParsedMessageBody deletion;
  deletion.mutation = MessageMutation::remove("m-1");
  ParsedMessageBody quoted = plain("hi");
  quoted.quote = sample_quote();
  struct Row {
    std::string body;
    std::optional<ParsedMessageBody> expected;  // none: the whole body as plain text
  };
  // Objects may list members in any order and carry unknown ones, but a repeated member or a wrong
  // type turns the body into plain text. Arrays are read by position and need every place filled:
  // [2,"hi",null,null] is a record, [2,"hi"] is not, though an object may omit quote and
  // attachment. Action names are case-sensitive. The version must be a whole number that matches a
  // known form, so 256, -1, 2.0 and 5 all read as text. Whitespace around a record is accepted;
  // other trailing characters are not.
  const std::vector<Row> rows = {
      {"hello", std::nullopt},
      {"", std::nullopt},
      {R"({"_halvo_msg_v":4,"ctl":"attachment","action":"pause","target":"m-1",)"
       R"("transfer_id":"tr","seq":3})",
       control},
      {R"( [4,"attachment","pause","m-1","tr",3] )", control},
      {R"({"seq":3,"transfer_id":"tr","target":"m-1","action":"pause","ctl":"attachment",)"
       R"("_halvo_msg_v":4,"x":[{}]})",
       control},
      {R"({"_halvo_msg_v":4,"ctl":"attachment","action":"Pause","target":"m","transfer_id":"t",)"
       R"("seq":3})",
       std::nullopt},
      {R"({"_halvo_msg_v":4,"ctl":"file","action":"pause","target":"m","transfer_id":"t",)"
       R"("seq":3})",
       std::nullopt},
      {R"({"_halvo_msg_v":4,"ctl":"attachment","action":"pause","target":"m","transfer_id":"t",)"
       R"("seq":"3"})",
       std::nullopt},
      {R"({"_halvo_msg_v":3,"op":"edit","target":"m-1"})", edit_empty},
      {R"({"_halvo_msg_v":3,"op":"edit","target":"m-1","text":null})", edit_empty},
      {R"({"_halvo_msg_v":3,"op":"delete","target":"m-1","text":"ignored"})", deletion},
      {R"({"_halvo_msg_v":3,"op":"rename","target":"m-1","text":"x"})", std::nullopt},
      {R"({"_halvo_msg_v":3,"op":"edit","op":"edit","target":"m-1"})", std::nullopt},
      {R"({"_halvo_msg_v":2,"text":"hi","quote":{"message_id":"q-1","excerpt":"earlier words",)"
       R"("author_public_key":"author="}})",
       quoted},
      {R"({"_halvo_msg_v":2,"text":"hi","quote":null,"attachment":null})", plain("hi")},
      {R"([2,"hi",null,null])", plain("hi")},
      {R"([2,"hi"])", std::nullopt},
      {R"({"_halvo_msg_v":2,"text":"hi","quote":{"message_id":"q","author_public_key":"a"}})",
       std::nullopt},
      {R"({"_halvo_msg_v":256,"text":"hi"})", std::nullopt},
      {R"({"_halvo_msg_v":-1,"text":"hi"})", std::nullopt},
      {R"({"_halvo_msg_v":2.0,"text":"hi"})", std::nullopt},
      {R"({"_halvo_msg_v":5,"text":"hi"})", std::nullopt},
      {R"({"_halvo_msg_v":2,"text":"hi"} x)", std::nullopt},
      {"{\"_halvo_msg_v\":2,\"text\":\"hi\"}\n", plain("hi")},
  };
  for (const auto& row : rows) {
    // A row without an expected record stands for its own body, unchanged and untrimmed; the empty
    // body gives empty text.
    EXPECT_EQ(parse_message_plaintext(row.body), row.expected.value_or(plain(row.body)))
        << row.body;
  }
}

// Typed text that looks like a record reaches the recipient as the same text.
TEST(MessageBodyTest, SenderWrapsTextThatWouldReadAsARecord) {
  // One sample for each record version, plus an array form, since arrays are read as records too.
  // Sent bare, the first would delete a message at the recipient and the third would edit one.
  const std::vector<std::string> texts = {
      R"({"_halvo_msg_v":3,"op":"delete","target":"m-1"})",
      R"({"_halvo_msg_v":4,"ctl":"attachment","action":"cancel","target":"m","transfer_id":"t","seq":1})",
      R"([3,"edit","m-1","gotcha"])",
      R"({"_halvo_msg_v":2,"text":"other words"})",
      R"({"_halvo_msg_v":2,"text":"x","quote":{"message_id":"q","excerpt":"e","author_public_key":"a"}})",
  };
  for (const auto& text : texts) {
    // The builder puts such text inside a version 2 record, where it is an ordinary JSON string.
    // Reading removes just that one layer, so the inner record is never acted on.
    const std::string body = build_plaintext_v2(text, std::nullopt, std::nullopt);
    EXPECT_NE(body, text);
    // Equality with plain(text) also proves that no mutation, control or quote was picked up from
    // the inner text.
    EXPECT_EQ(parse_message_plaintext(body), plain(text)) << text;
  }
  // Text that reads as itself anyway is sent unchanged.
  for (const std::string text : {"{}", R"({"_halvo_msg_v":3,"op":"rename","target":"m"})", "[1]",
                                 "{\"_halvo_msg_v\":2,\"text\":\"hi\"} trailing"}) {
    // Wrapping depends on how the text would be read, not on how it looks: an unknown op, a short
    // array or trailing characters already make it plain text.
    EXPECT_EQ(build_plaintext_v2(text, std::nullopt, std::nullopt), text);
  }
}

// Pins both sides of each limit: the id must have 1 to 128 characters, the author at most 128 and
// the excerpt at most 280. Excerpt and author may be empty.
TEST(MessageBodyTest, QuoteChecks) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, one character
  // 280 emoji take 1120 bytes and still pass, whereas 281 one-byte letters fail, so the excerpt
  // limit counts characters and not bytes.
  std::string excerpt_280;
  for (int i = 0; i < 280; ++i) {
    excerpt_280 += emoji;
  }
  struct Row {
    QuotedMessageWire quote;
    bool passes;
  };
  const std::vector<Row> rows = {
      {sample_quote(), true},
      {{"q", excerpt_280, std::string(128, 'a')}, true},
      {{std::string(128, 'q'), "", ""}, true},
      {{"q", std::string(281, 'e'), "a"}, false},
      {{"", "e", "a"}, false},
      {{std::string(129, 'q'), "e", "a"}, false},
      {{"q", "e", std::string(129, 'a')}, false},
  };
  for (const auto& row : rows) {
    const auto checked = validate_quoted_message(row.quote);
    if (row.passes) {
      EXPECT_TRUE(checked) << row.quote.excerpt.size();
    } else {
      // Every refusal gives the same error, which does not tell which member was at fault.
      EXPECT_EQ(checked.error(), AppError(AppErrorKind::MessageDeliveryFailed));
    }
  }
}

// Each row changes the valid sample just enough to reach one rule, adjusting related numbers where
// needed so that no other rule refuses first.
TEST(MessageBodyTest, ManifestChecks) {
  const AppError refused = AppErrorKind::MessageDeliveryFailed;
  struct Row {
    const char* what;
    std::function<void(AttachmentManifestWire&)> change;
    // None means the changed manifest must still pass.
    std::optional<AppError> error;
  };
  // The chunk count must equal the size divided by the chunk size, rounded up, and an empty file
  // still counts one chunk. 1073741824 / 262144 is exactly 4096, the largest size and count
  // together. The row over 1 GiB uses the matching count 4097, and 4097 one-byte chunks also add
  // up, so there the limits refuse and not the arithmetic. Likewise a chunk size of 262145 fits
  // the sample in one chunk and fails only for being too large.
  const std::vector<Row> rows = {
      {"sample", [](auto&) {}, std::nullopt},
      {"empty file, one chunk", [](auto& m) { m.size_bytes = 0, m.chunk_count = 1; }, std::nullopt},
      {"empty file, no chunk", [](auto& m) { m.size_bytes = 0, m.chunk_count = 0; }, refused},
      {"exactly one chunk", [](auto& m) { m.size_bytes = 262144, m.chunk_count = 1; },
       std::nullopt},
      {"one byte over one chunk", [](auto& m) { m.chunk_count = 1; }, refused},
      {"1 GiB in 4096 chunks", [](auto& m) { m.size_bytes = 1073741824, m.chunk_count = 4096; },
       std::nullopt},
      {"over 1 GiB",
       [](auto& m) { m.size_bytes = 1073741825, m.chunk_size = 262144, m.chunk_count = 4097; },
       refused},
      {"small chunks past 4096",
       [](auto& m) { m.size_bytes = 4097, m.chunk_size = 1, m.chunk_count = 4097; }, refused},
      {"negative size", [](auto& m) { m.size_bytes = -1, m.chunk_count = 1; }, refused},
      {"chunk size 0", [](auto& m) { m.chunk_size = 0; }, refused},
      {"chunk size over 256 KiB", [](auto& m) { m.chunk_size = 262145, m.chunk_count = 1; },
       refused},
      {"transfer id of 64", [](auto& m) { m.transfer_id = std::string(64, 'a'); }, std::nullopt},
      {"transfer id of 65", [](auto& m) { m.transfer_id = std::string(65, 'a'); }, refused},
      {"transfer id empty", [](auto& m) { m.transfer_id.clear(); }, refused},
      {"transfer id with dot", [](auto& m) { m.transfer_id = "a.b"; }, refused},
      {"file name of spaces", [](auto& m) { m.file_name = "   "; }, refused},
      {"file name of ideographic space", [](auto& m) { m.file_name = "\xE3\x80\x80"; }, refused},
      {"file name of 255 characters", [](auto& m) { m.file_name = std::string(255, 'f'); },
       std::nullopt},
      {"file name of 256 characters", [](auto& m) { m.file_name = std::string(256, 'f'); },
       refused},
      {"mime type with tab", [](auto& m) { m.mime_type = "text/\tplain"; }, refused},
      {"mime type with C1 control", [](auto& m) { m.mime_type = "text/\xC2\x85"; }, refused},
      {"mime type of 129", [](auto& m) { m.mime_type = std::string(129, 'm'); }, refused},
      {"media kind of 33", [](auto& m) { m.media_kind = std::string(33, 'k'); }, refused},
      {"key of 6 bytes", [](auto& m) { m.file_key_b64 = "AAAAAAAA"; }, refused},
      {"key not base64", [](auto& m) { m.file_key_b64 = "AAAA*AAA"; },
       AppError::internal("invalid base64")},
      {"digest of 31 bytes", [](auto& m) { m.sha256_b64 = core::base64_encode(core::Bytes(31)); },
       refused},
      {"rule order: bad size before bad key",
       [](auto& m) { m.size_bytes = -5, m.file_key_b64 = "*"; }, refused},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    AttachmentManifestWire m = sample_manifest();
    row.change(m);
    const auto checked = validate_attachment_manifest(m);
    if (!row.error) {
      EXPECT_TRUE(checked) << row.what;
    } else {
      // Stops here on an unexpected pass, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(checked) << row.what;
      // The exact error matters: text that is not base64 reports the decoder's error, while a key
      // that decodes to the wrong length is refused like the other rules. The last row has a bad
      // size and a bad key and expects the refusal, which fixes the size check before the
      // decoding.
      EXPECT_EQ(checked.error(), *row.error) << row.what;
    }
  }
}

// Seals each kind of body as alice and opens it as bob. The key is random on every run, so the
// test compares what the opened body means and never the sealed bytes.
TEST(MessageBodyTest, SealedBodiesOpenToTheirMeaning) {
  const auto alice = testing::identity_of(0x11);
  const auto bob = testing::identity_of(0x22);
  const std::string alice_text = testing::key_text(alice);
  const std::string bob_text = testing::key_text(bob);
  const core::Bytes key = crypto::random_bytes(32);

  auto text = seal_message_envelope_for_contact("m-1", key, alice, "c", alice_text, bob_text,
                                                "plain", kDirectMessageEnvelopeType, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->message_id, "m-1");  // sealed under the caller's id
  // Opening with an empty key works here because the envelope was sealed to bob's public key; his
  // identity is enough.
  EXPECT_EQ(open_message_envelope({}, bob, *text).value(), "plain");

  // No recipient key is given this time, so the envelope is opened with the shared key instead of
  // an empty one.
  auto file = seal_text_message(key, alice, "c", alice_text, std::nullopt, "see file", "t",
                                sample_quote(), sample_manifest());
  ASSERT_TRUE(file);
  const auto parsed = parse_message_plaintext(*open_message_envelope(key, bob, *file));
  EXPECT_EQ(parsed.text, "see file");
  EXPECT_EQ(parsed.quote, sample_quote());
  EXPECT_EQ(parsed.attachment, sample_manifest());

  auto mutation = seal_message_mutation(key, alice, "c", alice_text, bob_text,
                                        MessageMutation::remove("m-9"), "t");
  ASSERT_TRUE(mutation);
  // The mutation and the control below are sealed to bob's key, so they also open without the
  // shared key.
  EXPECT_EQ(parse_message_plaintext(*open_message_envelope({}, bob, *mutation)).mutation,
            MessageMutation::remove("m-9"));

  const AttachmentControl control{AttachmentAction::Decline, "m-9", "tr", 1};
  auto note = seal_attachment_control_message(key, alice, "c", alice_text, bob_text, control);
  ASSERT_TRUE(note);
  // Compared with the literal text, so changing the type name that goes into the envelope fails
  // here.
  EXPECT_EQ(note->envelope_type, "direct_message_envelope");
  EXPECT_EQ(parse_message_plaintext(*open_message_envelope({}, bob, *note)).attachment_control,
            control);

  // Sealing errors pass through.
  EXPECT_EQ(seal_message_mutation(key, alice, "c", alice_text, "bad key\n",
                                  MessageMutation::remove("m"), "t")
                .error(),
            AppError::internal("invalid base64"));
}

}  // namespace
}  // namespace halvo::records
