#include "webrtc/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "webrtc/sdp_fingerprint.h"

namespace halvo::webrtc {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(HALVO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SessionDescription sample() {
  SessionDescription d;
  d.type = SdpType::Offer;
  d.origin_session_id = 4242;
  d.ice_ufrag = "abcd";
  d.ice_pwd = "0123456789abcdefghijkl";
  d.fingerprint =
      "23:06:2A:B9:C9:20:49:68:BE:6E:9E:11:36:2A:BD:B1:0F:50:CC:C7:7E:04:D7:AE:4F:00:E5:B5:E9:ED:"
      "F6:2C";
  d.setup = DtlsSetup::ActPass;
  d.max_message_size = 1053700;
  d.candidates = {
      "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
      "candidate:2 1 UDP 1015363327 198.51.100.7 61000 typ relay raddr 0.0.0.0 rport 0"};
  d.end_of_candidates = true;
  return d;
}

TEST(Sdp, ReadsTextsCapturedFromChromiumAndAiortc) {
  struct Row {
    const char* file;
    SdpType type;
    DtlsSetup setup;
    const char* ufrag;
    std::size_t candidates;
    bool legacy;
    std::size_t max_message_size;
    bool end_of_candidates;
  };
  const Row rows[] = {
      {"aiortc_offer.sdp", SdpType::Offer, DtlsSetup::ActPass, "E3J3", 2, true, 65536, true},
      {"aiortc_answer.sdp", SdpType::Answer, DtlsSetup::Active, "4z9w", 2, true, 65536, true},
      {"chromium_offer.sdp", SdpType::Offer, DtlsSetup::ActPass, "Z3zJ", 2, false, 262144, false},
      {"chromium_answer.sdp", SdpType::Answer, DtlsSetup::Active, "UAqV", 2, false, 262144, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string text = read_fixture(row.file);
    ASSERT_FALSE(text.empty());
    auto desc = parse_sdp(text, row.type);
    ASSERT_TRUE(desc.has_value()) << desc.error().detail();
    EXPECT_EQ(desc->setup, row.setup);
    EXPECT_EQ(desc->ice_ufrag, row.ufrag);
    EXPECT_EQ(desc->candidates.size(), row.candidates);
    EXPECT_EQ(desc->legacy_sctpmap, row.legacy);
    EXPECT_EQ(desc->sctp_port, 5000);
    EXPECT_EQ(desc->mid, "0");
    EXPECT_EQ(desc->max_message_size, row.max_message_size);
    EXPECT_EQ(desc->end_of_candidates, row.end_of_candidates);
    EXPECT_EQ(desc->fingerprint, *sdp_sha256_fingerprint(text));
    EXPECT_EQ(desc->fingerprint.size(), 95u);
    for (const auto& candidate : desc->candidates) {
      EXPECT_TRUE(candidate.starts_with("candidate:")) << candidate;
    }
  }
}

TEST(Sdp, WrittenTextReadsBackInBothSectionForms) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    SessionDescription d = sample();
    d.legacy_sctpmap = legacy;
    const std::string text = write_sdp(d);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    auto back = parse_sdp(text, SdpType::Offer);
    ASSERT_TRUE(back.has_value()) << back.error().detail();
    EXPECT_EQ(back->ice_ufrag, d.ice_ufrag);
    EXPECT_EQ(back->ice_pwd, d.ice_pwd);
    EXPECT_EQ(back->fingerprint, d.fingerprint);
    EXPECT_EQ(back->setup, DtlsSetup::ActPass);
    EXPECT_EQ(back->mid, "0");
    EXPECT_EQ(back->sctp_port, 5000);
    EXPECT_EQ(back->legacy_sctpmap, legacy);
    EXPECT_EQ(back->max_message_size, 1053700u);
    EXPECT_EQ(back->candidates, d.candidates);
    EXPECT_TRUE(back->end_of_candidates);
  }
}

TEST(Sdp, SessionLevelAttributesApplyUnlessTheSectionOverrides) {
  const std::string fp = sample().fingerprint;
  const std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:sess\r\na=ice-pwd:sessionpassword0123456\r\na=fingerprint:sha-256 " +
      fp +
      "\r\na=x-unknown:whatever\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:audio\r\na=candidate:9 1 udp 1 1.2.3.4 9 typ "
      "host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:media\r\n"
      "a=setup:passive\r\na=sctp-port:5001\r\na=max-message-size:0\r\na=foo\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:second\r\n";
  auto desc = parse_sdp(text, SdpType::Answer);
  ASSERT_TRUE(desc.has_value()) << desc.error().detail();
  EXPECT_EQ(desc->ice_ufrag, "media");
  EXPECT_EQ(desc->ice_pwd, "sessionpassword0123456");
  EXPECT_EQ(desc->setup, DtlsSetup::Passive);
  EXPECT_EQ(desc->sctp_port, 5001);
  EXPECT_EQ(desc->max_message_size, 0u);
  EXPECT_TRUE(desc->candidates.empty());
}

TEST(Sdp, RefusesTextsWithoutAUsableDataSection) {
  const std::string good = write_sdp(sample());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Row {
    const char* name;
    std::string text;
    SdpType type;
    const char* detail;
  };
  const Row rows[] = {
      {"empty", "", SdpType::Offer, "native WebRTC: SDP does not begin with v=0"},
      {"not SDP", "hello\r\n", SdpType::Offer, "native WebRTC: SDP does not begin with v=0"},
      {"garbage line", replace("s=-", "s-"), SdpType::Offer, "native WebRTC: malformed SDP line 3"},
      {"no data section", replace("m=application 9 UDP/DTLS/SCTP", "m=audio 9 UDP/TLS/RTP/SAVPF"),
       SdpType::Offer, "native WebRTC: SDP has no data-channel (webrtc-datachannel) section"},
      {"rejected section", replace("m=application 9", "m=application 0"), SdpType::Offer,
       "native WebRTC: the data-channel section is rejected (port 0)"},
      {"no ufrag", replace("a=ice-ufrag:abcd\r\n", ""), SdpType::Offer,
       "native WebRTC: SDP lacks a=ice-ufrag or a=ice-pwd"},
      {"sha-1 fingerprint", replace("sha-256", "sha-1"), SdpType::Offer,
       "native WebRTC: SDP has no usable sha-256 a=fingerprint"},
      {"bad setup", replace("actpass", "both"), SdpType::Offer,
       "native WebRTC: invalid a=setup:both"},
      {"answer with actpass", good, SdpType::Answer,
       "native WebRTC: answer offers a=setup:actpass"},
      {"bad sctp port", replace("sctp-port:5000", "sctp-port:70000"), SdpType::Offer,
       "native WebRTC: invalid a=sctp-port"},
      {"bad max size", replace("max-message-size:1053700", "max-message-size:-1"), SdpType::Offer,
       "native WebRTC: invalid a=max-message-size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto desc = parse_sdp(row.text, row.type);
    ASSERT_FALSE(desc.has_value());
    EXPECT_EQ(desc.error().kind(), core::AppErrorKind::Internal);
    EXPECT_EQ(desc.error().detail(), row.detail);
  }
}

}  // namespace
}  // namespace halvo::webrtc
