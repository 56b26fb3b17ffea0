/*
 * Passes chunk requests and responses through their CBOR and JSON forms, then checks the response
 * builders and how a sender turns an answer into its next step. The helpers describe one request
 * twice, as a typed record and as a generic value tree; the tree can be damaged in ways the
 * record's own writer would not produce, then encoded and read back. Most cases are table rows
 * whose expected error is compared by its exact text, so a change of wording in a reader shows up
 * here as well as a change of behaviour.
 */
#include "records/file_chunk.h"

#include <gtest/gtest.h>

#include "codec/value.h"

namespace halvo::records {
namespace {

using codec::Value;

// The braces fill the members in declaration order. request_map() has to hold the same ten values
// in the same order, because the positional case compares an array made from that map with this
// record.
FileChunkRequest sample() {
  return FileChunkRequest{"halvo-p2pmsg/1.3", "m", "t", 2, 4, 1000, "n", "c", "h", "2026"};
}

// Encodes a value tree directly, past the record's own writer, so a test can feed the reader a
// missing, repeated or unknown key.
core::Bytes cbor_of(const Value& v) {
  core::Bytes out;
  codec::CborWriter w(out);
  codec::write_cbor(v, w);
  return out;
}

// Insertion order matters: created_at goes in last, so pop_back() on the map removes exactly that
// member. insert() also keeps a second entry under an existing key, which the duplicate row
// depends on.
Value request_map() {
  Value m = Value::map();
  m.insert("protocol_version", "halvo-p2pmsg/1.3");
  m.insert("message_id", "m");
  m.insert("transfer_id", "t");
  m.insert("chunk_index", 2);
  m.insert("chunk_count", 4);
  m.insert("total_size", 1000);
  m.insert("nonce_b64", "n");
  m.insert("ciphertext_b64", "c");
  m.insert("chunk_sha256_b64", "h");
  m.insert("created_at", "2026");
  return m;
}

// Works on its own copy of the map, so the caller's map stays as it was. The key should occur
// exactly once: without a match the map comes back unchanged, and v is moved away at the first
// match.
Value replaced(Value m, std::string_view key, Value v) {
  for (auto& e : m.as_map()) {
    if (e.key == Value(key)) {
      e.value = std::move(v);
    }
  }
  return m;
}

TEST(FileChunk, WritesAndReadsBothForms) {
  FileChunkRequest request = sample();
  core::Bytes bytes;
  request.serialize_cbor(bytes);
  codec::CborReader r(bytes);
  auto back = FileChunkRequest::deserialize_cbor(r);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, request);
  // The whole text is compared, which pins the member names, their order and the absence of
  // spaces, not just the values.
  EXPECT_EQ(request.serialize_json(),
            R"({"protocol_version":"halvo-p2pmsg/1.3","message_id":"m","transfer_id":"t",)"
            R"("chunk_index":2,"chunk_count":4,"total_size":1000,"nonce_b64":"n",)"
            R"("ciphertext_b64":"c","chunk_sha256_b64":"h","created_at":"2026"})");

  // A response without a reason leaves the member out of the JSON altogether instead of writing
  // null.
  FileChunkResponse plain = FileChunkResponse::received(request);
  EXPECT_EQ(plain.serialize_json(),
            R"({"message_id":"m","transfer_id":"t","chunk_index":2,"status":"received"})");
  // resume_from_reason(3) yields the text "resume_from:3", the same form the sender test parses
  // back into a chunk number.
  FileChunkResponse with_reason =
      FileChunkResponse::retry_later_owned(request, resume_from_reason(3));
  EXPECT_EQ(with_reason.serialize_json(),
            R"({"message_id":"m","transfer_id":"t","chunk_index":2,"status":"retry_later",)"
            R"("reason":"resume_from:3"})");
  for (const auto& response : {plain, with_reason}) {
    core::Bytes out;
    response.serialize_cbor(out);
    codec::CborReader rr(out);
    auto again = FileChunkResponse::deserialize_cbor(rr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, response);
    // Reads through the buffered value tree, the second way into the record beside the CBOR
    // reader, and must give an equal response.
    auto from_json =
        FileChunkResponse::deserialize_content(*codec::parse_json_value(response.serialize_json()));
    ASSERT_TRUE(from_json.has_value());
    EXPECT_EQ(*from_json, response);
  }
}

TEST(FileChunk, RequestReaders) {
  struct Row {
    const char* name;
    Value cbor_input;
    std::string error;  // empty: accepted
  };
  Value nine = request_map();
  nine.as_map().pop_back();
  // The index is read as a signed 64-bit number and not checked against the chunk count, so -1 is
  // accepted. 9223372036854775808 is 2^63, one more than the largest such number, and is refused.
  // An unknown key is skipped with its value, while a repeated known key is an error even when
  // both values agree.
  std::vector<Row> rows = {
      {"negative index", replaced(request_map(), "chunk_index", -1), ""},
      {"index above i64",
       replaced(request_map(), "chunk_index", Value(std::uint64_t{9'223'372'036'854'775'808u})),
       "x"},
      {"missing created_at", nine, "missing field `created_at`"},
      {"unknown key",
       [] {
         Value m = request_map();
         m.insert("extra", Value::map());
         return m;
       }(),
       ""},
      {"duplicate",
       [] {
         Value m = request_map();
         m.insert("nonce_b64", "n");
         return m;
       }(),
       "duplicate field `nonce_b64`"},
  };
  for (const auto& row : rows) {
    core::Bytes b = cbor_of(row.cbor_input);
    codec::CborReader r(b);
    auto out = FileChunkRequest::deserialize_cbor(r);
    if (row.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(out.has_value()) << row.name << ": " << out.error().text();
    } else {
      ASSERT_FALSE(out.has_value()) << row.name;
      // "x" means that any refusal will do; other texts must equal the whole message.
      if (row.error != "x") {
        EXPECT_EQ(out.error().message(), row.error) << row.name;
      }
    }
  }
  // The CBOR reader takes only the map form.
  Value array = Value::sequence();
  // A named map keeps its entries alive while the loop walks them by reference.
  Value map = request_map();
  for (const auto& e : map.as_map()) {
    // Only the values are pushed, so from here on position alone tells the reader which member is
    // meant.
    array.push(e.value);
  }
  core::Bytes b = cbor_of(array);
  codec::CborReader r(b);
  EXPECT_FALSE(FileChunkRequest::deserialize_cbor(r).has_value());
  // The buffered-content reader takes it, with exactly ten values.
  auto positional = FileChunkRequest::deserialize_content(array);
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  EXPECT_EQ(*positional, sample());
  Value short_array = array;
  short_array.as_seq().pop_back();
  auto short_read = FileChunkRequest::deserialize_content(short_array);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message(),
            "invalid length 9, expected struct FileChunkRequest with 10 elements");
  // Too many elements are worded differently from too few: the short array's message names the
  // struct, this one speaks of the sequence. Both give the actual count, 9 and 11.
  Value long_array = array;
  long_array.push(1);
  auto long_read = FileChunkRequest::deserialize_content(long_array);
  ASSERT_FALSE(long_read.has_value());
  EXPECT_EQ(long_read.error().message(), "invalid length 11, expected 10 elements in sequence");
  // A fraction is refused, not cut down to 1.
  auto fraction =
      FileChunkRequest::deserialize_content(replaced(request_map(), "chunk_index", Value(1.5)));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error().message(), "invalid type: floating point `1.5`, expected i64");
}

TEST(FileChunk, ResponseReaders) {
  auto from_json = [](std::string_view json) {
    return FileChunkResponse::deserialize_content(*codec::parse_json_value(json));
  };
  // The reason comes last and is optional, so four elements are enough. Three lack the status and
  // are refused, with a message that still asks for five.
  auto four = from_json(R"(["m","t",1,"received"])");
  ASSERT_TRUE(four.has_value());
  EXPECT_FALSE(four->reason.has_value());
  auto three = from_json(R"(["m","t",1])");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message(),
            "invalid length 3, expected struct FileChunkResponse with 5 elements");
  for (Value null_form : {Value::none(), Value::unit()}) {
    Value m = Value::map();
    m.insert("message_id", "m");
    m.insert("transfer_id", "t");
    m.insert("chunk_index", 0);
    m.insert("status", "received");
    m.insert("reason", null_form);
    core::Bytes b = cbor_of(m);
    codec::CborReader r(b);
    auto out = FileChunkResponse::deserialize_cbor(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->reason.has_value());
  }
  // 0xA5 is the CBOR header of a map with exactly five pairs, matching the five keys in the loop.
  // Adding or removing a key needs another header byte.
  core::Bytes undefined_reason = {0xA5};
  for (std::string_view k : {"message_id", "transfer_id", "chunk_index", "status", "reason"}) {
    // Each pass makes a new writer over the same buffer, and its output lands after the bytes
    // already there.
    codec::CborWriter w(undefined_reason);
    w.write_text(k);
    if (k == "chunk_index") {
      w.write_int(0);
    } else if (k == "reason") {
      w.write_undefined();
    } else {
      w.write_text("x");
    }
  }
  codec::CborReader r(undefined_reason);
  auto out = FileChunkResponse::deserialize_cbor(r);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(out->reason.has_value());
}

TEST(FileChunk, BuildersCopyTheRequestIdentity) {
  FileChunkRequest request = sample();
  std::string owned = "message delivery failed";
  struct Row {
    FileChunkResponse response;
    std::string_view status;
    std::optional<std::string> reason;
  };
  // The last two members of each row are the expected status and reason. Only received() leaves
  // the reason empty; the owned builders take run-time text, such as a delivery error or a resume
  // position.
  std::vector<Row> rows = {
      {FileChunkResponse::received(request), kChunkReceived, std::nullopt},
      {FileChunkResponse::rejected(request, kChunkReasonDeclined), kChunkRejected, "declined"},
      {FileChunkResponse::rejected_owned(request, owned), kChunkRejected, owned},
      {FileChunkResponse::retry_later(request, kChunkReasonPaused), kChunkRetryLater, "paused"},
      {FileChunkResponse::retry_later_owned(request, resume_from_reason(0)), kChunkRetryLater,
       "resume_from:0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.response.message_id, "m");
    EXPECT_EQ(row.response.transfer_id, "t");
    EXPECT_EQ(row.response.chunk_index, 2);
    EXPECT_EQ(row.response.status, row.status);
    EXPECT_EQ(row.response.reason, row.reason);
  }
}

TEST(FileChunk, SenderReadsAnswers) {
  auto action = [](std::string status, std::optional<std::string> reason) {
    return read_file_chunk_answer(
        FileChunkResponse{"m", "t", 0, std::move(status), std::move(reason)});
  };
  using A = FileChunkAnswer;
  struct Row {
    const char* name;
    FileChunkAnswerAction got;
    FileChunkAnswerAction want;
  };
  // The number counts only for Rewind and is 0 otherwise. Under retry_later, text after
  // "resume_from:" that is not a whole number rewinds to 0: "5x" gives 0, not 5, and -4 is raised
  // to 0. Nothing at all after the colon pauses instead. The prefix has no effect under rejected
  // or an unknown status, and a rejection ends as Declined only for the reason "declined"; other
  // rejections pause the transfer.
  std::vector<Row> rows = {
      {"received", action("received", std::nullopt), {A::Acknowledged, 0}},
      {"declined", action("rejected", "declined"), {A::Declined, 0}},
      {"rejected otherwise", action("rejected", "message decryption failed"), {A::Paused, 0}},
      {"resume 3", action("retry_later", "resume_from:3"), {A::Rewind, 3}},
      {"resume with sign", action("retry_later", "resume_from:+7"), {A::Rewind, 7}},
      {"resume negative", action("retry_later", "resume_from:-4"), {A::Rewind, 0}},
      {"resume garbage", action("retry_later", "resume_from:x1"), {A::Rewind, 0}},
      {"resume trailing text", action("retry_later", "resume_from:5x"), {A::Rewind, 0}},
      {"resume nothing after colon", action("retry_later", "resume_from:"), {A::Paused, 0}},
      {"resume under rejected", action("rejected", "resume_from:3"), {A::Paused, 0}},
      {"paused", action("retry_later", "paused"), {A::Paused, 0}},
      {"no reason", action("retry_later", std::nullopt), {A::Paused, 0}},
      {"unknown status", action("later", "resume_from:3"), {A::Paused, 0}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got, row.want) << row.name;
  }
}

}  // namespace
}  // namespace halvo::records
