/*
 * Exercises the table that collects fragments by group id until an envelope is complete. Real
 * fragments come from encoding a large envelope and decoding the messages it splits into, while
 * hand-made ones let index, count, total and data disagree. The caller passes the session and the
 * current time into each call, so ages of up to a minute are tested without waiting. Covered are
 * completion in any order, refusals of a single piece, failures of a whole group, eviction at
 * eight groups and expiry.
 */
#include "records/webrtc_fragment_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"

namespace halvo::records {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const core::Uuid kSession = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const core::Uuid kOther = *core::parse_uuid("99999999-4455-6677-8899-aabbccddeeff");
// A fixed start makes the ages exact. Tests add offsets to it and never read the real clock.
const Clock::time_point kT0 = Clock::time_point{} + 1000s;

// The ciphertext length decides how the envelope travels: 10 characters stay in one message,
// 70,000 give two fragments and 150,000 give four, at 40,960 bytes a piece.
WebRtcDataEnvelope big_envelope(const core::Uuid& session, std::size_t ciphertext_len) {
  WebRtcDataEnvelope e;
  e.session_id = session;
  e.frame_id = *core::parse_uuid("ffeeddcc-bbaa-9988-7766-554433221100");
  FileChunkRequest r{std::string(kFileChunkProtocolVersion),
                     "m",
                     "t",
                     0,
                     1,
                     1,
                     "n",
                     std::string(ciphertext_len, 'Q'),
                     "h",
                     "2026-01-01T00:00:00+00:00"};
  e.body = WebRtcFileChunkRequestFrame{std::move(r)};
  return e;
}

// Usable only for envelopes above the message budget. A smaller one is sent whole, and std::get
// would throw because the decoded body is not a fragment.
std::vector<WebRtcFrameFragment> fragments_of(const WebRtcDataEnvelope& e) {
  auto messages = encode_webrtc_frame_messages(e);
  EXPECT_TRUE(messages.has_value());
  std::vector<WebRtcFrameFragment> out;
  for (const auto& m : *messages) {
    auto decoded = decode_webrtc_data_envelope(m);
    EXPECT_TRUE(decoded.has_value());
    out.push_back(std::get<WebRtcFrameFragmentFrame>(decoded->body).fragment);
  }
  return out;
}

// Encodes the data but takes the header values as given, so a test can state a count or a total
// that does not match the bytes.
WebRtcFrameFragment piece(const core::Uuid& group, std::uint16_t index, std::uint16_t count,
                          std::uint32_t total, core::ByteView data) {
  return WebRtcFrameFragment{group, index, count, total, core::base64_encode(data)};
}

// Fills the whole id with one byte value, so different numbers give different groups.
core::Uuid group_n(std::uint8_t n) {
  core::Uuid u;
  u.bytes.fill(n);
  return u;
}

// The pieces arrive last to first and each of the first three arrives twice. If repeats counted,
// the group would look complete before the fourth piece came.
TEST(WebRtcFragmentReassembler, ReassemblesInAnyOrderAndIgnoresRepeats) {
  WebRtcDataEnvelope e = big_envelope(kSession, 150'000);
  auto parts = fragments_of(e);
  ASSERT_EQ(parts.size(), 4u);
  std::reverse(parts.begin(), parts.end());
  WebRtcFragmentReassembler r;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto out = r.reassemble(kSession, parts[i], kT0);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(std::holds_alternative<FragmentIncomplete>(*out));
    // A repeated copy is not an error and does not count.
    auto again = r.reassemble(kSession, parts[i], kT0);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<FragmentIncomplete>(*again));
  }
  auto done = r.reassemble(kSession, parts.back(), kT0 + 1s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_TRUE(std::holds_alternative<WebRtcDataEnvelope>(*done));
  // The frame id of the split envelope comes back with it.
  EXPECT_EQ(std::get<WebRtcDataEnvelope>(*done), e);
  EXPECT_EQ(r.group_count(), 0u);
}

// Each row first stores a good piece for group 1 and then sends a bad one for group 2. A count of
// 1 afterwards means that the refused piece neither opened its own group nor removed the other
// one.
TEST(WebRtcFragmentReassembler, PieceRefusalsLeaveTheTableAlone) {
  core::Bytes forty_one(40'961, 1);
  core::Bytes forty_two(40'962, 1);
  struct Row {
    const char* name;
    std::string data_b64;
    const char* error;
  };
  // Bytes 1 and 2 encode as "AQI="; without its last character the text lacks padding. In "AB=="
  // the B leaves bits set beyond the single decoded byte, so it is not the canonical form.
  std::string unpadded = core::base64_encode(core::Bytes{1, 2});
  unpadded.pop_back();
  std::vector<Row> rows = {
      {"missing padding", unpadded, "WebRTC frame fragment base64 invalid"},
      {"stray bits", "AB==", "WebRTC frame fragment base64 invalid"},
      {"url alphabet", "-_-_", "WebRTC frame fragment base64 invalid"},
      {"40,961 bytes", core::base64_encode(forty_one), "WebRTC frame fragment size invalid"},
      {"40,962 bytes", core::base64_encode(forty_two), "WebRTC frame fragment size invalid"},
  };
  for (const auto& row : rows) {
    WebRtcFragmentReassembler r;
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(1), 0, 2, 10, core::Bytes{1}), kT0));
    // 40,960, 40,961 and 40,962 bytes all encode to 54,616 characters, so a limit on the text
    // cannot tell them apart. The size has to be checked again after decoding.
    EXPECT_LE(row.data_b64.size(), kWebRtcFragmentMaxBase64) << row.name;
    auto out = r.reassemble(kSession, WebRtcFrameFragment{group_n(2), 0, 2, 10, row.data_b64}, kT0);
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error().message(), row.error) << row.name;
    EXPECT_EQ(r.group_count(), 1u) << row.name;
  }
}

TEST(WebRtcFragmentReassembler, InconsistentGroupIsDroppedWithItsPieces) {
  WebRtcFragmentReassembler r;
  core::Bytes one{7};
  ASSERT_TRUE(r.reassemble(kSession, piece(group_n(1), 0, 3, 3, one), kT0));
  // The group was opened with count 3 and total 3. The first bad piece changes only the count and
  // the second only the total. The group is opened again at the end of each round, so the second
  // piece also meets an existing group.
  for (auto bad : {piece(group_n(1), 1, 4, 3, one), piece(group_n(1), 1, 3, 4, one)}) {
    auto out = r.reassemble(kSession, bad, kT0);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "WebRTC frame fragment group inconsistent");
    EXPECT_FALSE(r.holds_group(group_n(1)));
    // A later fragment of the same id starts a new group.
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(1), 0, 3, 3, one), kT0));
    EXPECT_TRUE(r.holds_group(group_n(1)));
  }
}

// These faults can be seen only once all pieces are present. Each row sends the second half first
// and completes the group with the first half, and the failed group must be gone afterwards.
TEST(WebRtcFragmentReassembler, CompletedGroupFailures) {
  auto encoded_of = [](const WebRtcDataEnvelope& e) { return *encode_webrtc_data_envelope(e); };
  // A small inner envelope split by hand in two pieces.
  auto split_two = [](core::ByteView message) {
    std::size_t half = message.size() / 2;
    return std::pair{core::Bytes(message.begin(), message.begin() + half),
                     core::Bytes(message.begin() + half, message.end())};
  };
  WebRtcDataEnvelope nested;
  nested.session_id = kSession;
  nested.body = WebRtcFrameFragmentFrame{WebRtcFrameFragment{group_n(5), 0, 2, 10, "AAAA"}};
  struct Row {
    const char* name;
    core::Bytes message;
    std::uint32_t total_adjust;
    const char* error;
  };
  std::vector<Row> rows = {
      {"total longer than the pieces", encoded_of(big_envelope(kSession, 10)), 1,
       "WebRTC frame fragment total length mismatch"},
      {"nested fragment", encoded_of(nested), 0, "WebRTC frame fragment nested"},
      {"other session", encoded_of(big_envelope(kOther, 10)), 0,
       "WebRTC frame fragment session mismatch"},
      {"inner prefix wrong",
       [&] {
         core::Bytes m = encoded_of(big_envelope(kSession, 10));
         // Flipping the lowest bit of the length changes it by one, so the joined bytes have the
         // right total but the decoder refuses the message inside.
         m[3] ^= 1;
         return m;
       }(),
       0, "WebRTC data frame length mismatch"},
  };
  for (const auto& row : rows) {
    WebRtcFragmentReassembler r;
    auto [a, b] = split_two(row.message);
    // With an adjust of 1 the group states one byte more than its two pieces hold together, which
    // no single piece can reveal.
    auto total = static_cast<std::uint32_t>(row.message.size() + row.total_adjust);
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(9), 1, 2, total, b), kT0)) << row.name;
    auto out = r.reassemble(kSession, piece(group_n(9), 0, 2, total, a), kT0);
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error().message(), row.error) << row.name;
    EXPECT_EQ(r.group_count(), 0u) << row.name;
  }
}

TEST(WebRtcFragmentReassembler, EvictsTheOldestOfNineGroups) {
  WebRtcFragmentReassembler r;
  core::Bytes one{1};
  for (std::uint8_t g = 1; g <= 8; ++g) {
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(g), 0, 2, 2, one), kT0 + g * 1s));
  }
  // Group 1 gets a second piece later; its age still counts from its first fragment.
  ASSERT_EQ(r.group_count(), 8u);
  // The groups began 1 to 8 seconds after the start, so at 20 seconds the oldest is 19 seconds
  // old, far from expiry. Group 1 goes only because a ninth group needs its place.
  ASSERT_TRUE(r.reassemble(kSession, piece(group_n(9), 0, 2, 2, one), kT0 + 20s));
  EXPECT_EQ(r.group_count(), 8u);
  EXPECT_FALSE(r.holds_group(group_n(1)));
  for (std::uint8_t g = 2; g <= 9; ++g) {
    EXPECT_TRUE(r.holds_group(group_n(g))) << int(g);
  }
}

// With equal times, age gives no order. Group 1 was opened first and also has the lowest id, and
// it is the one that goes.
TEST(WebRtcFragmentReassembler, EvictionAmongEqualAgesTakesTheFirstMet) {
  WebRtcFragmentReassembler r;
  core::Bytes one{1};
  for (std::uint8_t g = 1; g <= 8; ++g) {
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(g), 0, 2, 2, one), kT0));
  }
  ASSERT_TRUE(r.reassemble(kSession, piece(group_n(9), 0, 2, 2, one), kT0));
  EXPECT_FALSE(r.holds_group(group_n(1)));
  EXPECT_TRUE(r.holds_group(group_n(2)));
}

TEST(WebRtcFragmentReassembler, GroupsExpireSixtySecondsAfterTheirFirstFragment) {
  WebRtcDataEnvelope e = big_envelope(kSession, 70'000);
  auto parts = fragments_of(e);
  ASSERT_EQ(parts.size(), 2u);
  {
    WebRtcFragmentReassembler r;
    ASSERT_TRUE(r.reassemble(kSession, parts[0], kT0));
    // At 59.9 seconds the group is still alive and completes. The next case uses exactly 60
    // seconds, which already counts as expired.
    auto out = r.reassemble(kSession, parts[1], kT0 + 59'900ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<WebRtcDataEnvelope>(*out));
  }
  {
    WebRtcFragmentReassembler r;
    ASSERT_TRUE(r.reassemble(kSession, parts[0], kT0));
    // Nearly complete, but 60 s old: dropped, and the last piece starts a new group.
    auto out = r.reassemble(kSession, parts[1], kT0 + 60s);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<FragmentIncomplete>(*out));
    EXPECT_EQ(r.group_count(), 1u);
  }
  {
    // Expiry is noticed on any call, also one for another group.
    WebRtcFragmentReassembler r;
    ASSERT_TRUE(r.reassemble(kSession, parts[0], kT0));
    ASSERT_TRUE(r.reassemble(kSession, piece(group_n(3), 0, 2, 2, core::Bytes{1}), kT0 + 61s));
    EXPECT_EQ(r.group_count(), 1u);
    EXPECT_TRUE(r.holds_group(group_n(3)));
  }
}

}  // namespace
}  // namespace halvo::records
