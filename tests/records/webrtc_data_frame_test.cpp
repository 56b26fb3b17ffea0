/*
 * Checks how WebRTC data envelopes are framed: a four-byte length, then compact JSON, with a split
 * into fragments once the message exceeds its budget. Small builders wrap a body in an envelope
 * with fixed ids or pad one to an exact encoded size, while hand-written JSON reaches the decoder
 * through with_prefix. Size limits are tried at the limit and one past it, so a shifted comparison
 * shows. Error texts are compared as well, which makes the wording part of the tested behaviour.
 * Later tests take the body kinds through encode and decode and call the envelope reader directly.
 */
#include "records/webrtc_data_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"

namespace halvo::records {
namespace {

// The two ids differ in their bytes, so a writer or reader that swapped session_id and frame_id
// would fail the comparisons. Both are parsed and dereferenced while globals are initialised, so
// the literals must stay valid UUIDs.
const core::Uuid kSession = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const core::Uuid kFrame = *core::parse_uuid("ffeeddcc-bbaa-9988-7766-554433221100");

// Builds a message from raw JSON, so a test can send input the encoder would refuse. The prefix
// counts the JSON but not its own four bytes, high byte first: 300 characters give 0, 0, 1, 44. A
// non-zero adjust makes the prefix disagree with the JSON by that amount while the JSON itself
// stays the same.
core::Bytes with_prefix(std::string_view json, std::int64_t adjust = 0) {
  // The sum is done in signed 64-bit so that an adjust of -1 works. A negative result would wrap
  // to a huge unsigned length, so adjust must not take away more than the JSON size.
  auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(json.size()) + adjust);
  core::Bytes out(4 + json.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

// Besides the ciphertext, four members of one character each count towards the chunk request
// limit: "m", "t", "n" and "h". BodySizeLimits relies on this when it passes the limit minus 4, so
// lengthening one of them moves that boundary.
FileChunkRequest chunk_request(std::size_t ciphertext_len) {
  FileChunkRequest r;
  r.protocol_version = std::string(kFileChunkProtocolVersion);
  r.message_id = "m";
  r.transfer_id = "t";
  r.chunk_index = 0;
  r.chunk_count = 1;
  r.total_size = 1;
  r.nonce_b64 = "n";
  // The letter A needs no JSON escape, so each one adds exactly one byte to the encoded message.
  // envelope_of_size depends on that.
  r.ciphertext_b64 = std::string(ciphertext_len, 'A');
  r.chunk_sha256_b64 = "h";
  r.created_at = "2026-01-01T00:00:00+00:00";
  return r;
}

WebRtcDataEnvelope envelope_of(WebRtcDataFrame body) {
  WebRtcDataEnvelope e;
  e.session_id = kSession;
  e.frame_id = kFrame;
  e.body = std::move(body);
  return e;
}

// An envelope whose encoded message has exactly `size` bytes.
WebRtcDataEnvelope envelope_of_size(std::size_t size) {
  // The message is first encoded with an empty ciphertext to learn its fixed overhead, and the
  // rest is filled with padding. The requested size must be at least that overhead, or the
  // unsigned subtraction below wraps.
  auto base =
      encode_webrtc_data_envelope(envelope_of(WebRtcFileChunkRequestFrame{chunk_request(0)}));
  EXPECT_TRUE(base.has_value());
  return envelope_of(WebRtcFileChunkRequestFrame{chunk_request(size - base->size())});
}

std::string error_text(const core::AppError& e) {
  return e.message();
}

TEST(WebRtcDataFrame, EncodesLengthPrefixAndCompactJson) {
  auto message = encode_webrtc_data_envelope(
      envelope_of(WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 3, "received", {}}}));
  ASSERT_TRUE(message.has_value());
  std::string json(core::as_text(core::ByteView(*message).subspan(4)));
  // Comparing the whole text pins the member order, the lack of spaces, the hyphenated lower-case
  // ids and the omission of the absent reason, which a round trip alone would not notice.
  EXPECT_EQ(json, R"({"frame_version":1,"session_id":"00112233-4455-6677-8899-aabbccddeeff",)"
                  R"("frame_id":"ffeeddcc-bbaa-9988-7766-554433221100","body":{"kind":)"
                  R"("file_chunk_response","response":{"message_id":"m","transfer_id":"t",)"
                  R"("chunk_index":3,"status":"received"}}})");
  EXPECT_EQ(*message, with_prefix(json));
  auto back = decode_webrtc_data_envelope(*message);
  // A gtest assertion evaluates its streamed operands only when it fails, so error() is read here
  // only if there is no value.
  ASSERT_TRUE(back.has_value()) << error_text(back.error());
  EXPECT_EQ(
      *back,
      envelope_of(WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 3, "received", {}}}));
}

// Pins the budget from both sides: 61,440 bytes travel as one message, and one byte more gives two
// fragments. The pieces are cut from the encoded message, prefix included, so joining them must
// give back the encoder's output byte for byte.
TEST(WebRtcDataFrame, MessageBudgetBoundary) {
  auto whole = encode_webrtc_frame_messages(envelope_of_size(61'440));
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].size(), 61'440u);

  WebRtcDataEnvelope big = envelope_of_size(61'441);
  auto split = encode_webrtc_frame_messages(big);
  ASSERT_TRUE(split.has_value()) << error_text(split.error());
  ASSERT_EQ(split->size(), 2u);
  core::Bytes joined;
  // Empty until the first piece has been read; from then on it holds the previous piece's group
  // id, so the second piece is compared with the first.
  std::optional<core::Uuid> group;
  for (std::size_t i = 0; i < 2; ++i) {
    auto part = decode_webrtc_data_envelope((*split)[i]);
    ASSERT_TRUE(part.has_value()) << error_text(part.error());
    EXPECT_LE((*split)[i].size(), kWebRtcFrameMessageBudget);
    EXPECT_EQ(part->session_id, kSession);
    // Each fragment travels in an envelope with a frame id of its own. The id of the split
    // envelope is inside the joined bytes and comes back only after reassembly.
    EXPECT_NE(part->frame_id, kFrame);
    const auto& f = std::get<WebRtcFrameFragmentFrame>(part->body).fragment;
    EXPECT_EQ(f.fragment_index, i);
    EXPECT_EQ(f.fragment_count, 2);
    EXPECT_EQ(f.total_len, 61'441u);
    if (group) {
      EXPECT_EQ(f.group_id, *group);
    }
    group = f.group_id;
    auto piece = core::base64_decode(f.data_b64);
    ASSERT_TRUE(piece.has_value());
    // A full piece carries 40,960 decoded bytes and the last one the remainder: 61,441 - 40,960 =
    // 20,481.
    EXPECT_EQ(piece->size(), i == 0 ? 40'960u : 20'481u);
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  auto encoded = encode_webrtc_data_envelope(big);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(joined, *encoded);
}

TEST(WebRtcDataFrame, LargestEnvelopeSplitsIntoTwentySixPieces) {
  // A direct request whose counted members fill the limit still fits the JSON limit.
  DirectRequest request;
  request.envelope_json.assign(kWebRtcDirectRequestLimit, 'e');
  auto e = envelope_of(WebRtcDirectRequestFrame{request});
  auto messages = encode_webrtc_frame_messages(e);
  ASSERT_TRUE(messages.has_value()) << error_text(messages.error());
  // 25 full pieces hold 25 * 40,960 = 1,024,000 bytes and 26 hold 1,064,960, so the encoded size
  // lies between the two. The largest total_len a fragment may state, 1,053,700, also needs 26
  // pieces, well below the limit of 64.
  EXPECT_EQ(messages->size(), 26u);
}

// Each row breaks one stage of decoding, and the expected text tells which stage refused it. The
// over-limit row is all zero bytes, so its prefix is wrong too; the answer "too large" shows that
// the size is checked before the prefix. The trailing-value row counts the extra text in its
// prefix, so it passes the length check and fails in the JSON parser.
TEST(WebRtcDataFrame, DecodeRefusals) {
  std::string ok_json =
      envelope_of(WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 0, "received", {}}})
          .serialize();
  struct Row {
    const char* name;
    core::Bytes message;
    std::string error;
  };
  std::vector<Row> rows = {
      {"three bytes", core::Bytes{0, 0, 0}, "WebRTC data frame truncated"},
      {"prefix zero, no json", core::Bytes{0, 0, 0, 0}, "EOF while parsing a value"},
      {"over the limit", core::Bytes(kWebRtcFrameMaxMessage + 1, 0), "WebRTC data frame too large"},
      {"prefix one more", with_prefix(ok_json, 1), "WebRTC data frame length mismatch"},
      {"prefix one less", with_prefix(ok_json, -1), "WebRTC data frame length mismatch"},
      {"frame version 2",
       with_prefix(R"({"frame_version":2,"session_id":"00112233445566778899aabbccddeeff",)"
                   R"("frame_id":"00112233445566778899aabbccddeeff","body":{"kind":)"
                   R"("file_chunk_response","response":["m","t",0,"received"]}})"),
       "unsupported WebRTC data frame version"},
      {"trailing value", with_prefix(ok_json + " 1"), "trailing characters"},
      {"unknown kind",
       with_prefix(R"({"frame_version":1,"session_id":"00112233445566778899aabbccddeeff",)"
                   R"("frame_id":"00112233445566778899aabbccddeeff","body":{"kind":"ping"}})"),
       "unknown variant `ping`"},
      {"missing record member",
       with_prefix(R"({"frame_version":1,"session_id":"00112233445566778899aabbccddeeff",)"
                   R"("frame_id":"00112233445566778899aabbccddeeff","body":)"
                   R"({"kind":"direct_response"}})"),
       "missing field `response`"},
  };
  for (const auto& row : rows) {
    auto r = decode_webrtc_data_envelope(row.message);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind(), core::AppErrorKind::Internal) << row.name;
    // The expected text is searched for rather than compared whole, which leaves room for details
    // that a parser message adds around it.
    EXPECT_NE(error_text(r.error()).find(row.error), std::string::npos)
        << row.name << ": " << error_text(r.error());
  }
}

TEST(WebRtcDataFrame, EncodeRefusesOtherFrameVersions) {
  auto e =
      envelope_of(WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 0, "received", {}}});
  // Only the version is changed, on an envelope that would otherwise encode, so the refusal can
  // have no other cause. The text is the same one the decoder gives for version 2.
  e.frame_version = 2;
  auto r = encode_webrtc_data_envelope(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "unsupported WebRTC data frame version");
}

TEST(WebRtcDataFrame, BodySizeLimits) {
  // Builds a direct request whose counted members add up to exactly the given number. The short
  // members below take 10 characters (2 + 2 + 2 + 1, and 1 + 2 for the addresses), and
  // envelope_json fills the rest, so counted must be at least 10.
  auto direct_request = [](std::size_t counted) {
    DirectRequest r;
    r.message_id.assign(500, 'x');  // not counted, nor are the version texts and created_at
    r.protocol_version.assign(300, 'p');
    r.created_at.assign(300, 'c');
    r.envelope_json.assign(counted - 10, 'e');
    r.sender_display_name = "dn";
    r.sender_peer_id = "pp";
    r.sender_public_key = "kk";
    r.sender_fingerprint = "f";
    r.sender_listen_addresses = {"a", "bb"};
    return WebRtcDataFrame(WebRtcDirectRequestFrame{std::move(r)});
  };
  // The id, the status and the reason all count. "rejected" takes 8 and "abc" 3, so an id of 4096
  // - 8 - 3 = 4085 characters lands on the limit. An absent reason counts as zero.
  auto direct_response = [](std::size_t id_len, std::optional<std::string> reason) {
    DirectResponse r{std::string(id_len, 'm'), "rejected", std::move(reason), false};
    return WebRtcDataFrame(WebRtcDirectResponseFrame{std::move(r)});
  };
  // Call signals are limited by the size of their JSON, not by a sum of members. The signal is
  // measured with an empty sdp and then padded with a letter that needs no escape, so each one
  // adds one byte.
  auto call_signal_of_json_size = [](std::size_t size) {
    CallSignal s{"k", "s", CallSignalOffer{kSession, "", core::Bytes(64, 7), 1}};
    std::size_t base = s.to_json().size();
    std::get<CallSignalOffer>(s.body).sdp.assign(size - base, 'v');
    return WebRtcDataFrame(WebRtcCallSignalFrame{std::move(s)});
  };
  // The fixed members take 13 characters: "m", "t" and the 11 of "retry_later". A reason of 4096 -
  // 13 = 4083 therefore reaches the limit exactly.
  auto chunk_response = [](std::size_t reason_len) {
    return WebRtcDataFrame(WebRtcFileChunkResponseFrame{
        FileChunkResponse{"m", "t", 0, "retry_later", std::string(reason_len, 'r')}});
  };
  struct Row {
    const char* name;
    WebRtcDataFrame body;
    const char* error;  // nullptr: accepted
  };
  std::vector<Row> rows = {
      {"direct request at limit", direct_request(kWebRtcDirectRequestLimit), nullptr},
      {"direct request one over", direct_request(kWebRtcDirectRequestLimit + 1),
       "WebRTC direct request too large"},
      {"direct response at limit", direct_response(4096 - 8 - 3, "abc"), nullptr},
      {"direct response one over", direct_response(4096 - 8 - 2, "abc"),
       "WebRTC direct response too large"},
      {"direct response, reason absent", direct_response(4096 - 8, std::nullopt), nullptr},
      {"chunk request at limit",
       WebRtcFileChunkRequestFrame{chunk_request(kWebRtcFileChunkRequestLimit - 4)}, nullptr},
      {"chunk request one over",
       WebRtcFileChunkRequestFrame{chunk_request(kWebRtcFileChunkRequestLimit - 3)},
       "WebRTC file chunk request too large"},
      {"chunk response at limit", chunk_response(4096 - 13), nullptr},
      {"chunk response one over", chunk_response(4096 - 12),
       "WebRTC file chunk response too large"},
      {"call signal at limit", call_signal_of_json_size(32'768), nullptr},
      {"call signal one over", call_signal_of_json_size(32'769),
       "WebRTC call signal frame too large"},
  };
  for (const auto& row : rows) {
    auto r = validate_webrtc_frame_body(row.body);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << error_text(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(error_text(r.error()), row.error) << row.name;
      // The encoder refuses the same bodies.
      auto encoded = encode_webrtc_data_envelope(envelope_of(row.body));
      ASSERT_FALSE(encoded.has_value()) << row.name;
      EXPECT_EQ(error_text(encoded.error()), row.error) << row.name;
    }
  }
}

// The body check adds up selected members, while the encoder also limits the finished message.
// 6000 characters of message_id pass the first and fail the second, so a body that validates may
// still be refused by the encoder.
TEST(WebRtcDataFrame, DirectRequestWithinCountedLimitCanStillExceedTheJsonLimit) {
  DirectRequest r;
  r.message_id.assign(6000, 'x');  // not counted, but part of the JSON
  r.envelope_json.assign(kWebRtcDirectRequestLimit, 'e');
  auto e = envelope_of(WebRtcDirectRequestFrame{std::move(r)});
  EXPECT_TRUE(validate_webrtc_frame_body(e.body).has_value());
  auto encoded = encode_webrtc_data_envelope(e);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(error_text(encoded.error()), "WebRTC data frame too large");
}

// The argument is the run of members that follows group_id, without a leading comma or a closing
// brace. The three braces added at the end close the fragment, the body and the envelope.
std::string fragment_json(const std::string& members) {
  return R"({"frame_version":1,"session_id":"00112233-4455-6677-8899-aabbccddeeff",)"
         R"("frame_id":"00112233-4455-6677-8899-aabbccddeeff","body":{"kind":"frame_fragment",)"
         R"("fragment":{"group_id":"00112233-4455-6677-8899-aabbccddeeff",)" +
         members + "}}}";
}

// Pins the accepted ranges: a count from 2 to 64, an index below the count, a total of at most
// 1,053,700, and data that is neither empty nor longer than the base64 limit. The valid row states
// a total of 5 although "AAAA" holds 3 bytes; lengths are compared only when the group is put
// together.
TEST(WebRtcDataFrame, MalformedFragmentsAreRefusedOnDecode) {
  std::string max_b64(kWebRtcFragmentMaxBase64, 'A');
  struct Row {
    const char* name;
    std::string members;
    bool ok;
  };
  std::vector<Row> rows = {
      {"valid", R"("fragment_index":1,"fragment_count":2,"total_len":5,"data_b64":"AAAA")", true},
      {"largest data",
       R"("fragment_index":0,"fragment_count":64,"total_len":1053700,"data_b64":")" + max_b64 +
           "\"",
       true},
      {"count 1", R"("fragment_index":0,"fragment_count":1,"total_len":5,"data_b64":"AAAA")",
       false},
      {"count 65", R"("fragment_index":0,"fragment_count":65,"total_len":5,"data_b64":"AAAA")",
       false},
      {"index equals count",
       R"("fragment_index":2,"fragment_count":2,"total_len":5,"data_b64":"AAAA")", false},
      {"total over limit",
       R"("fragment_index":0,"fragment_count":2,"total_len":1053701,"data_b64":"AAAA")", false},
      {"empty data", R"("fragment_index":0,"fragment_count":2,"total_len":5,"data_b64":"")", false},
      {"data one over",
       R"("fragment_index":0,"fragment_count":2,"total_len":5,"data_b64":")" + max_b64 + "A\"",
       false},
  };
  for (const auto& row : rows) {
    auto r = decode_webrtc_data_envelope(with_prefix(fragment_json(row.members)));
    if (row.ok) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << error_text(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(error_text(r.error()), "WebRTC frame fragment malformed") << row.name;
    }
  }
}

TEST(WebRtcDataFrame, LargestValidFragmentFitsOneMessage) {
  // Fragments are never split again; the limits keep every valid fragment envelope within the
  // message budget.
  WebRtcFrameFragment f{kSession, 63, 64, 1'053'700, std::string(kWebRtcFragmentMaxBase64, 'A')};
  // Index, count and total have their widest decimal form here and the data its greatest length,
  // so no valid fragment gives longer JSON.
  auto messages = encode_webrtc_frame_messages(envelope_of(WebRtcFrameFragmentFrame{f}));
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_LE((*messages)[0].size(), kWebRtcFrameMessageBudget);
}

TEST(WebRtcDataEnvelopeReader, AcceptsUuidFormsArraysAndUnknownMembers) {
  std::string body = R"({"kind":"file_chunk_response","response":["m","t",0,"received"]})";
  // The extra text goes between frame_id and body, so it has to bring its own leading comma.
  auto read = [&](const std::string& session, const std::string& extra = "") {
    return WebRtcDataEnvelope::deserialize(
        R"({"frame_version":1,"session_id":")" + session +
        R"(","frame_id":"00112233-4455-6677-8899-aabbccddeeff")" + extra + R"(,"body":)" + body +
        "}");
  };
  // Hyphenated, upper-case, plain, braced and URN forms all have to give the same id, though the
  // encoder writes only the hyphenated lower-case form.
  for (std::string form :
       {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
        "00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    auto e = read(form);
    ASSERT_TRUE(e.has_value()) << form << ": " << e.error().text();
    EXPECT_EQ(e->session_id, kSession) << form;
  }
  auto extra = read("00112233445566778899aabbccddeeff", R"(,"future":{"a":[1,{"b":[]}]})");
  EXPECT_TRUE(extra.has_value());
  // An array gives the members by position: version, session id, frame id, body.
  auto array = WebRtcDataEnvelope::deserialize(
      R"([1,"00112233445566778899aabbccddeeff","00112233445566778899aabbccddeeff",)" + body + "]");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(array->session_id, kSession);
  // A frame version of 2 reads; refusing it is the decoder's work.
  auto v2 = WebRtcDataEnvelope::deserialize(
      R"([2,"00112233445566778899aabbccddeeff","00112233445566778899aabbccddeeff",)" + body + "]");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->frame_version, 2);
}

TEST(WebRtcDataEnvelopeReader, Refusals) {
  std::string body = R"({"kind":"file_chunk_response","response":["m","t",0,"received"]})";
  std::string id = R"("00112233445566778899aabbccddeeff")";
  struct Row {
    const char* name;
    std::string text;
    const char* error;
  };
  // Ids are put in with their quotes already on. The version 65536 is one more than a u16 can
  // hold, so it fails while being read, unlike version 2, which reads and is left to the decoder.
  std::vector<Row> rows = {
      {"missing frame_id", R"({"frame_version":1,"session_id":)" + id + R"(,"body":)" + body + "}",
       "missing field `frame_id`"},
      {"null frame_id",
       R"({"frame_version":1,"session_id":)" + id + R"(,"frame_id":null,"body":)" + body + "}",
       "invalid type: null, expected a formatted UUID string"},
      {"duplicate member",
       R"({"frame_version":1,"frame_version":1,"session_id":)" + id + R"(,"frame_id":)" + id +
           R"(,"body":)" + body + "}",
       "duplicate field `frame_version`"},
      {"short array", "[1," + id + "]",
       "invalid length 2, expected struct WebRtcDataEnvelope with 4 elements"},
      {"not an object", "7", "invalid type: integer `7`, expected struct WebRtcDataEnvelope"},
      {"bad uuid",
       R"({"frame_version":1,"session_id":"0011","frame_id":)" + id + R"(,"body":)" + body + "}",
       "UUID parsing failed: "},
      {"version out of range",
       R"({"frame_version":65536,"session_id":)" + id + R"(,"frame_id":)" + id + R"(,"body":)" +
           body + "}",
       "invalid value: integer `65536`, expected u16"},
  };
  for (const auto& row : rows) {
    auto r = WebRtcDataEnvelope::deserialize(row.text);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_NE(r.error().text().find(row.error), std::string::npos)
        << row.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace halvo::records

namespace halvo::records {
namespace {

TEST(WebRtcDataFrame, EveryKindRoundTrips) {
  DirectRequest request;
  request.protocol_version = "p";
  request.message_envelope_version = 2;
  request.crypto_suite_version = "s";
  request.message_id = "m";
  request.envelope_json = "{}";
  request.sender_listen_addresses = {"/ip4/192.0.2.1/tcp/1"};
  request.created_at = "t";
  request.supports_transfer_control = true;
  // One body for each of the six kinds. The fragment has to satisfy the decoder's range checks as
  // well, here index 1 of 3, and the empty candidate member shows that an absent optional stays
  // absent. On failure, body.index() tells which kind it was.
  std::vector<WebRtcDataFrame> bodies = {
      WebRtcDirectRequestFrame{request},
      WebRtcDirectResponseFrame{DirectResponse{"m", "rejected", "why", true}},
      WebRtcFileChunkRequestFrame{chunk_request(8)},
      WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 1, "retry_later", "paused"}},
      WebRtcFrameFragmentFrame{WebRtcFrameFragment{kSession, 1, 3, 99, "AAAA"}},
      WebRtcCallSignalFrame{CallSignal{"k", "s", CallSignalIceCandidate{kSession, "c", {}, 2}}},
  };
  for (const auto& body : bodies) {
    auto e = envelope_of(body);
    auto message = encode_webrtc_data_envelope(e);
    ASSERT_TRUE(message.has_value()) << body.index();
    auto back = decode_webrtc_data_envelope(*message);
    ASSERT_TRUE(back.has_value()) << body.index() << ": " << back.error().message();
    EXPECT_EQ(*back, e) << body.index();
  }
}

}  // namespace
}  // namespace halvo::records

namespace halvo::records {
namespace {

// The outer kind comes after the signal member, so the reader cannot know the type of the signal
// when it meets it and has to keep the JSON until the kind is known. The inner kind 5 selects the
// busy signal, and the unknown member "x" is skipped.
TEST(WebRtcDataFrame, CallSignalBodyReadsFromTheBufferedFrame) {
  // Inside a frame the call signal is read from buffered JSON, so its kind may be an index.
  std::string json =
      R"({"frame_version":1,"session_id":"00112233-4455-6677-8899-aabbccddeeff",)"
      R"("frame_id":"00112233-4455-6677-8899-aabbccddeeff","body":{"signal":{)"
      R"("sender_public_key":"k","sender_signature":"s","body":{"kind":5,)"
      R"("call_id":"00112233-4455-6677-8899-aabbccddeeff"}},"kind":"call_signal","x":[]}})";
  auto e = decode_webrtc_data_envelope(with_prefix(json));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& frame = std::get<WebRtcCallSignalFrame>(e->body);
  EXPECT_TRUE(std::holds_alternative<CallSignalBusy>(frame.signal.body));
}

}  // namespace
}  // namespace halvo::records
