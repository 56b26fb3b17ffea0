#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/time.h"
#include "shell/gtk/calls/call_media_log.h"
#include "shell/gtk/calls/candidate_address.h"
#include "shell/gtk/calls/candidate_hold.h"
#include "shell/gtk/calls/ice_config.h"
#include "shell/gtk/calls/sdp_payload.h"

namespace halvo::shell {
namespace {

TEST(OfferedOpusPayloadTest, Table) {
  struct Case {
    const char* name;
    const char* sdp;
    std::optional<int> pt;
  };
  const Case cases[] = {
      {"chromium order",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8\r\n"
       "a=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\n",
       111},
      {"other number, lower case lines",
       "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 OPUS/48000/2\n", 96},
      {"opus not listed on the m line", "m=audio 9 RTP/SAVPF 0\r\na=rtpmap:109 opus/48000/2\r\n",
       std::nullopt},
      {"only the first audio section",
       "m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n"
       "m=audio 9 RTP/SAVPF 100\r\na=rtpmap:100 opus/48000/2\r\n",
       std::nullopt},
      {"video section before audio",
       "m=video 9 RTP/SAVPF 111\r\na=rtpmap:111 VP8/90000\r\n"
       "m=audio 9 RTP/SAVPF 120\r\na=rtpmap:120 opus/48000/2\r\n",
       120},
      {"wrong clock rate", "m=audio 9 RTP/SAVPF 101\r\na=rtpmap:101 opus/8000\r\n", std::nullopt},
      {"out of range number", "m=audio 9 RTP/SAVPF 300\r\na=rtpmap:300 opus/48000/2\r\n",
       std::nullopt},
      {"no audio", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered_opus_payload_type(c.sdp), c.pt);
  }
}

TEST(CandidateHoldTest, HoldsUntilReleasedThenPassesThroughInOrder) {
  CandidateHold hold;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(hold.offer({"candidate:" + std::to_string(i), "0", 0}));
  }
  EXPECT_EQ(hold.held(), 3U);
  auto released = hold.release();
  ASSERT_EQ(released.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(released[i].candidate, "candidate:" + std::to_string(i));
  }
  EXPECT_TRUE(hold.release().empty()) << "released candidates are handed out once";
  auto later = hold.offer({"candidate:late", std::nullopt, std::nullopt});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->candidate, "candidate:late");
}

TEST(CandidateHoldTest, BoundedBeforeTheDescription) {
  CandidateHold hold;
  for (std::size_t i = 0; i < kMaxHeldCandidates + 10; ++i) {
    (void)hold.offer({"candidate:x", "0", 0});
  }
  EXPECT_EQ(hold.held(), kMaxHeldCandidates);
  EXPECT_EQ(hold.dropped(), 10U);
  EXPECT_EQ(hold.release().size(), kMaxHeldCandidates);
}

TEST(CandidateAddressTest, Table) {
  struct Case {
    const char* line;
    std::optional<std::string> address;
    bool mdns;
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 198.51.100.7 46154 typ srflx raddr 0.0.0.0 rport 0",
       "198.51.100.7", false},
      {"a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host", "192.0.2.10", false},
      {"candidate:3 1 udp 2113937151 0d4c6f0e-8a41-4b7b-9a3c-2f1e7d1c9b21.local 54321 typ host "
       "generation 0",
       "0d4c6f0e-8a41-4b7b-9a3c-2f1e7d1c9b21.local", true},
      {"candidate:3 1 udp 2113937151 HOST.LOCAL 54321 typ host", "HOST.LOCAL", true},
      {"candidate:4 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active", "2001:db8::1", false},
      {"candidate:5 1 udp 1 .local 1 typ host", ".local", false},
      {"candidate:6 1 udp 1 192.0.2.1 1 type host", std::nullopt, false},
      {"candidate:7 1 udp", std::nullopt, false},
      {"not a candidate", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = candidate_address(c.line);
    ASSERT_EQ(parsed.has_value(), c.address.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->address, *c.address);
      EXPECT_EQ(parsed->mdns, c.mdns);
    }
  }
  EXPECT_EQ(
      with_candidate_address("candidate:3 1 udp 2113937151 abc.local 54321 typ host", "192.0.2.5"),
      "candidate:3 1 udp 2113937151 192.0.2.5 54321 typ host");
  EXPECT_EQ(with_candidate_address("a=candidate:3 1 udp 9 abc.local 1 typ host", "192.0.2.5"),
            "a=candidate:3 1 udp 9 192.0.2.5 1 typ host");
}

TEST(CallMediaLogTest, LinesAreCutEscapedAndOneLineEach) {
  struct Case {
    const char* name;
    std::string level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"info", "info", "[halvo-call] iceConnectionState=checking",
       "[info] [halvo-call] iceConnectionState=checking\n"},
      {"warn exact only", "WARN", "x", "[info] x\n"},
      {"warn", "warn", "x", "[warn] x\n"},
      {"forged line", "info", "ok\n2026-01-01T00:00:00+00:00 [warn] forged",
       "[info] ok\\n2026-01-01T00:00:00+00:00 [warn] forged\n"},
      {"escape and nul", "info", std::string("a\x1b[31m\0b", 8), "[info] a\\x1b[31m\\x00b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_media_log_line(c.level, c.message), c.line);
  }
  // 800 characters, counted as code points: a two-byte letter is not split.
  std::string long_text(799, 'a');
  long_text += "\xc3\xa9\xc3\xa9 tail";
  EXPECT_EQ(call_media_log_line("info", long_text),
            "[info] " + std::string(799, 'a') + "\xc3\xa9\n");
}

TEST(CallMediaLogTest, RotatesIntoOneOlderCopy) {
  auto dir = std::filesystem::temp_directory_path() /
             ("halvo-call-media-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  core::ManualClock clock(*core::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  CallMediaLog log(dir, clock, 200);
  for (int i = 0; i < 40; ++i) {
    log.append("info", "message " + std::to_string(i) + " " + std::string(20, 'x'));
  }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string current = read(log.path());
  std::string older = read(std::filesystem::path(log.path()).concat(".1"));
  EXPECT_LT(current.size(), 200U + 100U);
  EXPECT_LT(older.size(), 200U + 100U);
  EXPECT_NE(current.find("message 39 "), std::string::npos);
  EXPECT_EQ(current.rfind("2026-03-01T10:00:00+00:00 [info] message", 0), 0U);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(log.path()).concat(".2")));
  EXPECT_EQ(std::filesystem::status(log.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvo::shell

namespace halvo::shell {
namespace {

TEST(NativeIceConfigTest, UrlsBecomeWebrtcbinUris) {
  std::vector<IceServerEntry> servers = {
      {{"stun:stun.example.org:3478", "stun:second.example.org"}, std::nullopt, std::nullopt},
      {{"turn:198.51.100.1:3478?transport=udp", "turns:turn.example.org:443"},
       "user@example",
       "p:ss/w%rd"},
      {{"turn:203.0.113.5:3478"}, "no-credential", std::nullopt},
      {{"https://example.org", "stuns:secure.example.org"}, std::nullopt, std::nullopt},
  };
  NativeIceConfig c = native_ice_config(servers, "all");
  EXPECT_EQ(c.stun_server, "stun://stun.example.org:3478");
  ASSERT_EQ(c.turn_servers.size(), 2U);
  EXPECT_EQ(c.turn_servers[0],
            "turn://user%40example:p%3Ass%2Fw%25rd@198.51.100.1:3478?transport=udp");
  EXPECT_EQ(c.turn_servers[1], "turns://user%40example:p%3Ass%2Fw%25rd@turn.example.org:443");
  EXPECT_FALSE(c.relay_only);
  EXPECT_TRUE(native_ice_config(servers, "relay").relay_only);
  EXPECT_FALSE(native_ice_config({}, "all").stun_server);
}

}  // namespace
}  // namespace halvo::shell
