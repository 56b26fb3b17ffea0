// TURN-peer lines: which TURN nodes an SDP's relay candidates name, how the lines are appended,
// how they are read back, and that a DTLS fingerprint signature survives the annotation.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/uuid.h"
#include "p2p/base/sdp_turn_peers.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p::testing {
namespace {

constexpr std::string_view kHead =
    "v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=fingerprint:sha-256 "
    "23:06:2A:B9:C9:20:49:68:BE:6E:9E:11:36:2A:BD:B1:0F:50:CC:C7:7E:04:D7:AE:4F:00:E5:B5:E9:ED:F6:"
    "2C\r\n";
constexpr std::string_view kRelay4 =
    "a=candidate:1 1 udp 16777215 192.0.2.10 50000 typ relay raddr 0.0.0.0 rport 0\r\n";
constexpr std::string_view kRelay6 =
    "a=candidate:2 1 udp 16777215 2001:db8::10 50001 typ relay raddr :: rport 0\r\n";
constexpr std::string_view kHost = "a=candidate:3 1 udp 2122260223 198.51.100.7 40000 typ host\r\n";

std::string sdp(std::initializer_list<std::string_view> lines) {
  std::string out(kHead);
  for (const auto line : lines) {
    out += line;
  }
  return out;
}

std::string turn_lines(std::initializer_list<std::string_view> peers) {
  std::string out;
  for (const auto peer : peers) {
    out += "a=x-halvo-turn-peer:" + std::string(peer) + "\r\n";
  }
  return out;
}

TEST(AnnotateSdpTurnPeers, Cases) {
  struct Row {
    const char* name;
    std::string sdp;
    std::vector<TurnNodeUrls> nodes;
    std::string appended;  // what follows the SDP; empty: unchanged
  };
  const std::string with_relays = sdp({kHost, kRelay4, kRelay6});
  const std::vector<Row> rows = {
      {"turn: URL host equals a relay address",
       with_relays,
       {{"peerA", {"turn:192.0.2.10:3478?transport=udp"}}},
       turn_lines({"peerA"})},
      {"turns: URL with a bracketed IPv6 host",
       with_relays,
       {{"peerB", {"turns:[2001:db8::10]:5349"}}},
       turn_lines({"peerB"})},
      {"host without port or query",
       with_relays,
       {{"peerA", {"turn:192.0.2.10"}}},
       turn_lines({"peerA"})},
      {"host ended by a query",
       with_relays,
       {{"peerA", {"turn:192.0.2.10?transport=tcp"}}},
       turn_lines({"peerA"})},
      {"bracket never closed: the rest is the host",
       sdp({kRelay6}),
       {{"peerB", {"turn:[2001:db8::10"}}},
       turn_lines({"peerB"})},
      {"given order, one line per matching node",
       with_relays,
       {{"peerB", {"turn:203.0.113.1", "turns:[2001:db8::10]:5349"}},
        {"peerC", {"turn:203.0.113.2"}},
        {"peerA", {"turn:192.0.2.10:3478"}}},
       turn_lines({"peerB", "peerA"})},
      {"same peer id twice gives one line",
       with_relays,
       {{"peerA", {"turn:192.0.2.10:3478"}}, {"peerA", {"turns:[2001:db8::10]:5349"}}},
       turn_lines({"peerA"})},
      {"a host candidate's address does not count",
       sdp({kHost}),
       {{"peerA", {"turn:198.51.100.7:3478"}}},
       ""},
      {"stun: URL never matches", with_relays, {{"peerA", {"stun:192.0.2.10:3478"}}}, ""},
      {"upper-case scheme never matches",
       with_relays,
       {{"peerA", {"TURN:192.0.2.10:3478", "Turns:[2001:db8::10]:5349"}}},
       ""},
      {"no bracket match for an unbracketed IPv6 URL",
       with_relays,
       {{"peerB", {"turn:2001:db8::10"}}},
       ""},
      {"a relay line indented is not a candidate",
       sdp({" ", kRelay4}),
       {{"peerA", {"turn:192.0.2.10"}}},
       ""},
      {"a relay line with fewer than five pieces is skipped",
       sdp({"a=candidate:1 1 typ relay\r\n"}),
       {{"peerA", {"turn:relay"}}},
       ""},
      {"typ and relay must be adjacent and lower case",
       sdp({"a=candidate:1 1 udp 1 192.0.2.10 5 typ srflx relay\r\n",
            "a=candidate:1 1 udp 1 192.0.2.10 5 typ RELAY\r\n"}),
       {{"peerA", {"turn:192.0.2.10"}}},
       ""},
      {"tabs split the candidate pieces",
       sdp({"a=candidate:1\t1\tudp\t1\t192.0.2.10\t5\ttyp\trelay\r\n"}),
       {{"peerA", {"turn:192.0.2.10"}}},
       turn_lines({"peerA"})},
      {"no nodes", with_relays, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(annotate_sdp_turn_peers(row.sdp, row.nodes), row.sdp + row.appended);
  }
}

TEST(AnnotateSdpTurnPeers, LineEndsBeforeTheNewLines) {
  const std::vector<TurnNodeUrls> nodes = {{"peerA", {"turn:192.0.2.10:3478"}}};
  const std::string relay_lf = "a=candidate:1 1 udp 1 192.0.2.10 5 typ relay";
  struct Row {
    const char* name;
    std::string sdp;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ends in CR LF: nothing added", relay_lf + "\r\n",
       relay_lf + "\r\na=x-halvo-turn-peer:peerA\r\n"},
      {"ends in a bare LF: CR LF added", relay_lf + "\n",
       relay_lf + "\n\r\na=x-halvo-turn-peer:peerA\r\n"},
      {"no line end at all", relay_lf, relay_lf + "\r\na=x-halvo-turn-peer:peerA\r\n"},
      {"LF-only lines are still read", "v=0\n" + relay_lf + "\n",
       "v=0\n" + relay_lf + "\n\r\na=x-halvo-turn-peer:peerA\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(annotate_sdp_turn_peers(row.sdp, nodes), row.expected);
  }
}

TEST(ParseSdpTurnPeers, Cases) {
  struct Row {
    const char* name;
    std::string sdp;
    std::vector<std::string> peers;
  };
  const std::vector<Row> rows = {
      {"none", sdp({kRelay4}), {}},
      {"in order of first appearance, duplicates dropped",
       sdp({turn_lines({"peerB", "peerA", "peerB"})}),
       {"peerB", "peerA"}},
      {"white space around the value is trimmed",
       sdp({"a=x-halvo-turn-peer: \tpeerA \r\n", "a=x-halvo-turn-peer:peerA\r\n"}),
       {"peerA"}},
      {"only spaces adds nothing", sdp({"a=x-halvo-turn-peer:   \r\n"}), {}},
      {"bare prefix adds nothing", sdp({"a=x-halvo-turn-peer:\r\n"}), {}},
      {"indented or misspelt lines are skipped",
       sdp({" a=x-halvo-turn-peer:peerA\r\n", "a=x-halvo-turn-peers:peerB\r\n",
            "A=x-halvo-turn-peer:peerC\r\n", "a=x-halvo-turn-pee\r\n"}),
       {}},
      {"LF-only line ends and a last line without LF",
       "v=0\na=x-halvo-turn-peer:peerA\n"
       "a=x-halvo-turn-peer:peerB",
       {"peerA", "peerB"}},
      {"a CR inside a line is not a line end",
       "a=x-halvo-turn-peer:peerA\rpeerB\r\n",
       {"peerA\rpeerB"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_sdp_turn_peers(row.sdp), row.peers);
  }
}

TEST(SdpTurnPeers, AnnotatedLinesReadBack) {
  const std::string local = sdp({kHost, kRelay4, kRelay6});
  const std::vector<TurnNodeUrls> nodes = {{"peerA", {"turn:192.0.2.10:3478"}},
                                           {"peerB", {"turns:[2001:db8::10]:5349"}}};
  const auto peers = parse_sdp_turn_peers(annotate_sdp_turn_peers(local, nodes));
  EXPECT_EQ(peers, (std::vector<std::string>{"peerA", "peerB"}));
}

TEST(SdpTurnPeers, FingerprintSignatureHoldsAcrossAnnotation) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto identity = crypto::Ed25519KeyPair::from_seed(seed);
  const std::string public_key = core::base64_encode(identity.public_key());
  const core::Uuid id = core::Uuid::random_v4();
  const std::string bare = sdp({kRelay4});
  const std::string annotated =
      annotate_sdp_turn_peers(bare, std::vector<TurnNodeUrls>{{"peerA", {"turn:192.0.2.10"}}});
  ASSERT_NE(annotated, bare);
  for (const std::string& signed_sdp : {bare, annotated}) {
    auto signature = webrtc::sign_webrtc_dtls_fingerprint(id, signed_sdp, identity);
    ASSERT_TRUE(signature.has_value());
    for (const std::string& sent : {bare, annotated}) {
      EXPECT_TRUE(webrtc::verify_webrtc_dtls_fingerprint(id, sent, *signature, public_key))
          << "signed " << signed_sdp.size() << " bytes, checked " << sent.size();
    }
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
