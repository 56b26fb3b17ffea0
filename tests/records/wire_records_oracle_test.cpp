// The writers of the wire records against independent encodings made by cbor2
// (tests/oracles/wire_records_oracle.py), and the golden byte vectors of the records.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/hex.h"
#include "records/call_signal.h"
#include "records/file_chunk.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"
#include "records/read_receipt.h"
#include "records/webrtc_signal.h"

namespace halvo::records {
namespace {

const core::Uuid kId = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

// Runs the Python script and reads its output as pairs of name and hex, separated by white space.
// The map is empty if no pipe could be opened and also if the script printed nothing, which is why
// the callers first assert that it is not empty.
std::map<std::string, std::string> oracle_vectors() {
  std::string command =
      "/usr/bin/python3 " + std::string(HALVO_SOURCE_DIR) + "/tests/oracles/wire_records_oracle.py";
  std::map<std::string, std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  std::string text;
  char buf[4096];
  // fread returns 0 at the end of the output, which ends the loop. The buffer has no terminating
  // zero, so the count is passed to append.
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) {
    text.append(buf, n);
  }
  pclose(pipe);
  std::istringstream lines(text);
  std::string name;
  std::string hex;
  while (lines >> name >> hex) {
    out[name] = hex;
  }
  return out;
}

MailboxTransportHints full_hints() {
  return MailboxTransportHints{"12D3KooWMailbox",
                               std::nullopt,
                               {"turn:192.0.2.7:3478"},
                               "2026-01-01T00:00:00+00:00",
                               "2026-01-01T00:03:00+00:00"};
}

// The values lie on both sides of the CBOR boundary at 24: integers up to 23 fit in one byte,
// larger ones up to 255 need a leading 0x18.
core::Bytes blob() {
  return core::Bytes{0, 23, 24, 255};
}

// Encodes one sample for each name. The name is the only link to the script, so a new sample needs
// the same name and the same values there. Samples come in pairs where optional members matter,
// one with them absent and one with them set.
std::map<std::string, core::Bytes> our_vectors() {
  std::map<std::string, core::Bytes> v;
  v["put_ack_accepted"] = WebRtcMailboxResponse{MailboxPutAck{true, std::nullopt}}.to_cbor();
  v["put_ack_reason"] = WebRtcMailboxResponse{MailboxPutAck{false, "quota"}}.to_cbor();
  v["signals_empty"] = WebRtcMailboxResponse{MailboxSignals{}}.to_cbor();
  // The first item has all its optional members absent and the second has them all set, so both
  // forms appear in one list.
  v["signals_items"] = WebRtcMailboxResponse{
      MailboxSignals{
          {WebRtcMailboxItem{"12D3KooWA", MailboxItemClass::Signal, std::nullopt, std::nullopt,
                             std::nullopt, core::Bytes{5, 255}},
           WebRtcMailboxItem{
               "12D3KooWB", MailboxItemClass::Message, "i-1", "m-1", full_hints(),
               blob()}}}}.to_cbor();
  auto request_cbor = [](WebRtcMailboxRequest r) {
    core::Bytes out;
    r.serialize_cbor(out);
    return out;
  };
  v["get_no_class"] =
      request_cbor(WebRtcMailboxRequest{MailboxGet{std::string(kMailboxProtocolVersion),
                                                   std::nullopt,
                                                   "12D3KooWR",
                                                   {},
                                                   "2026-01-01T00:00:00+00:00"}});
  v["get_message"] =
      request_cbor(WebRtcMailboxRequest{MailboxGet{std::string(kMailboxProtocolVersion),
                                                   MailboxItemClass::Message,
                                                   "12D3KooWR",
                                                   {"a", "b"},
                                                   "2026-01-01T00:00:00+00:00"}});
  v["put_min"] = request_cbor(WebRtcMailboxRequest{MailboxPut{std::string(kMailboxProtocolVersion),
                                                              MailboxItemClass::Signal,
                                                              "12D3KooWT",
                                                              "12D3KooWS",
                                                              {},
                                                              std::nullopt,
                                                              std::nullopt,
                                                              "c",
                                                              "e"}});
  v["put_full"] = request_cbor(WebRtcMailboxRequest{MailboxPut{
      std::string(kMailboxProtocolVersion), MailboxItemClass::Message, "12D3KooWT", "12D3KooWS",
      blob(), "m-1", MailboxTransportHints{std::nullopt, std::nullopt, {}, "c", "e"}, "c", "e"}});
  v["call_busy"] = CallSignal{"x", "y", CallSignalBusy{kId}}.to_cbor();
  core::Bytes sig;
  // Steps of 4 from 0 to 252 give 64 signature bytes, with values on both sides of 24.
  for (int i = 0; i < 256; i += 4) {
    sig.push_back(static_cast<std::uint8_t>(i));
  }
  v["call_offer"] = CallSignal{"k", "s", CallSignalOffer{kId, "v=0", sig, 1}}.to_cbor();
  v["webrtc_ice"] = WebRtcSignal{
      "k", "s",
      WebRtcSignalIceCandidate{
          kId, "candidate:1 1 udp 1 192.0.2.1 5000 typ host", std::nullopt,
          300}}.to_cbor();
  v["webrtc_reject"] =
      WebRtcSignal{"k", "s", WebRtcSignalReject{kId, WebRtcRejectReason::DataChannelUnavailable}}
          .to_cbor();
  // The numbers need different CBOR widths: -1 takes one byte, 70000 a four-byte value and 2 to
  // the power 40 an eight-byte value. The shift is done on a 64-bit one because an int is too
  // narrow for it on the usual platforms.
  FileChunkRequest chunk{"halvo-p2pmsg/1.3",    "m",        "t",        -1,         70000,
                         std::int64_t{1} << 40, "bm9uY2U=", "Y2lwaGVy", "aGFzaA==", "c"};
  core::Bytes chunk_bytes;
  chunk.serialize_cbor(chunk_bytes);
  v["chunk_request"] = chunk_bytes;
  core::Bytes received;
  FileChunkResponse{"m", "t", 3, "received", std::nullopt}.serialize_cbor(received);
  v["chunk_response_received"] = received;
  core::Bytes resume;
  FileChunkResponse{"m", "t", 5, "retry_later", "resume_from:3"}.serialize_cbor(resume);
  v["chunk_response_resume"] = resume;
  core::Bytes receipt;
  // The ids are given out of alphabetical order, so a writer that treats their order differently
  // from the script produces other bytes.
  ReadReceiptRequest{"/halvo/read-receipt/1.0.0", {"b", "a"}, "k", "s", "c"}.serialize_cbor(
      receipt);
  v["read_receipt_request"] = receipt;
  core::Bytes ack;
  ReadReceiptResponse::ack({"a"}).serialize_cbor(ack);
  v["read_receipt_ack"] = ack;
  core::Bytes rejected;
  ReadReceiptResponse::rejected("stale_receipt").serialize_cbor(rejected);
  v["read_receipt_rejected"] = rejected;
  return v;
}

// The JSON counterpart of our_vectors, with names that start with json_ so that both sets can
// share the script's one output.
std::map<std::string, std::string> our_json_vectors() {
  std::map<std::string, std::string> v;
  v["json_get_no_class"] = WebRtcMailboxRequest{MailboxGet{std::string(kMailboxProtocolVersion),
                                                           std::nullopt,
                                                           "12D3KooWR",
                                                           {},
                                                           "2026-01-01T00:00:00+00:00"}}
                               .to_json();
  v["json_get_message"] = WebRtcMailboxRequest{MailboxGet{std::string(kMailboxProtocolVersion),
                                                          MailboxItemClass::Message,
                                                          "12D3KooWR",
                                                          {"a", "b"},
                                                          "2026-01-01T00:00:00+00:00"}}
                              .to_json();
  v["json_put_min"] = WebRtcMailboxRequest{
      MailboxPut{std::string(kMailboxProtocolVersion),
                 MailboxItemClass::Signal,
                 "12D3KooWT",
                 "12D3KooWS",
                 {},
                 std::nullopt,
                 std::nullopt,
                 "c",
                 "e"}}.to_json();
  v["json_put_full"] = WebRtcMailboxRequest{
      MailboxPut{std::string(kMailboxProtocolVersion), MailboxItemClass::Message, "12D3KooWT",
                 "12D3KooWS", blob(), "m-1",
                 MailboxTransportHints{std::nullopt, std::nullopt, {}, "c", "e"}, "c",
                 "e"}}.to_json();
  v["json_chunk_request"] =
      FileChunkRequest{"halvo-p2pmsg/1.3",    "m",        "t",        -1,         70000,
                       std::int64_t{1} << 40, "bm9uY2U=", "Y2lwaGVy", "aGFzaA==", "c"}
          .serialize_json();
  v["json_chunk_response_received"] =
      FileChunkResponse{"m", "t", 3, "received", std::nullopt}.serialize_json();
  v["json_chunk_response_resume"] =
      FileChunkResponse{"m", "t", 5, "retry_later", "resume_from:3"}.serialize_json();
  v["json_payload_response"] = MailboxMessagePayload{
      MailboxDeliveryReceipt{"/halvo/mailbox/2.0.0", "m", "received", std::nullopt, "P", "K", "t",
                             "S",
                             true}}.to_json();
  // The candidate text holds a space, a two-byte UTF-8 character, a tab and quotation marks, so
  // the escaping rules of the two JSON writers are compared too.
  v["json_payload_live"] = MailboxMessagePayload{
      MailboxLiveCallSignal{
          CallSignal{"k", "s", CallSignalIceCandidate{kId, "c \xC3\xA9\t\"q\"", std::nullopt, 7}},
          "c", "e"}}.to_json();
  return v;
}

TEST(WireRecordsOracle, JsonWritersMatchPythonJson) {
  auto oracle = oracle_vectors();
  ASSERT_FALSE(oracle.empty()) << "the oracle script did not run";
  for (const auto& [name, text] : our_json_vectors()) {
    // This has to stop the test before the next line, since operator[] on a missing name would
    // insert an empty string and hide the real cause.
    ASSERT_TRUE(oracle.contains(name)) << name;
    // JSON is compared as hex because the script's output is split at white space, and the text
    // itself may contain spaces.
    EXPECT_EQ(core::hex_encode(core::as_bytes(text)), oracle[name]) << name << ": " << text;
  }
}

TEST(WireRecordsOracle, WritersMatchCbor2) {
  auto oracle = oracle_vectors();
  ASSERT_FALSE(oracle.empty()) << "the oracle script did not run";
  for (const auto& [name, bytes] : our_vectors()) {
    ASSERT_TRUE(oracle.contains(name)) << name;
    EXPECT_EQ(core::hex_encode(bytes), oracle[name]) << name;
  }
}

// These bytes are fixed in the test and need no script, so they still guard the format where
// Python cannot run. The names must match those in our_vectors: operator[] makes an empty entry
// for an unknown one, and the checks of the first byte need at least one.
TEST(WireRecordsOracle, GoldenVectors) {
  auto ours = our_vectors();
  // Read from the left: a2 is a map of two, 64 a text of 4 ("kind"), 67 a text of 7 ("put_ack"),
  // 68 a text of 8 ("accepted") and f5 is true. That is 1 + 5 + 8 + 9 + 1 = 24 bytes. The absent
  // reason is left out, not written as null.
  EXPECT_EQ(core::hex_encode(ours["put_ack_accepted"]),
            "a2646b696e64677075745f61636b686163636570746564f5");
  EXPECT_EQ(ours["put_ack_accepted"].size(), 24u);
  EXPECT_EQ(core::hex_encode(ours["signals_empty"]), "a2646b696e64677369676e616c73656974656d7380");
  EXPECT_EQ(ours["signals_empty"].size(), 21u);
  // The outer map has three pairs and the body is a nested map of two. The heads give the text
  // lengths, so 71 precedes the 17 characters of "sender_public_key" and 70 the 16 of
  // "sender_signature". The id is a byte string of 16, with 50 before it.
  EXPECT_EQ(core::hex_encode(ours["call_busy"]),
            "a3"
            "71" +
                core::hex_encode(core::as_bytes("sender_public_key")) +
                "6178"
                "70" +
                core::hex_encode(core::as_bytes("sender_signature")) +
                "6179"
                "64" +
                core::hex_encode(core::as_bytes("body")) +
                "a2"
                "64" +
                core::hex_encode(core::as_bytes("kind")) + "64" +
                core::hex_encode(core::as_bytes("busy")) + "67" +
                core::hex_encode(core::as_bytes("call_id")) + "5000112233445566778899aabbccddeeff");
  EXPECT_EQ(ours["call_busy"].size(), 81u);
  // Blob bytes 0, 23, 24, 255 as an array of integers.
  EXPECT_NE(core::hex_encode(ours["put_full"])
                .find("6b7369676e616c5f626c6f62"
                      "8400171818"
                      "18ff"),
            std::string::npos);
  // A get without class is a map of 5, with class of 6; a put of 8 to 10.
  EXPECT_EQ(ours["get_no_class"][0], 0xA5);
  EXPECT_EQ(ours["get_message"][0], 0xA6);
  // The small put lacks only its two optional members. Its empty blob is still written as a member
  // and counts among the 8.
  EXPECT_EQ(ours["put_min"][0], 0xA8);
  EXPECT_EQ(ours["put_full"][0], 0xAA);
  EXPECT_EQ(ours["chunk_request"][0], 0xAA);
  // The absent reason is left out, so the map has four pairs. The next sample carries a reason and
  // has five.
  EXPECT_EQ(ours["chunk_response_received"][0], 0xA4);
  EXPECT_EQ(ours["chunk_response_resume"][0], 0xA5);
}

}  // namespace
}  // namespace halvo::records
