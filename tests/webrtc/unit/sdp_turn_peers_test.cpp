#include "webrtc/sdp_turn_peers.h"

#include <gtest/gtest.h>

namespace halvo::webrtc {
namespace {

constexpr std::string_view kBase =
    "v=0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=candidate:1 1 udp 2130706431 10.0.0.5 5000 typ host\r\n"
    "a=candidate:2 1 udp 16777215 198.51.100.7 61000 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=candidate:3 1 udp 16777215 2001:db8::9 62000 typ relay raddr :: rport 0\r\n"
    " a=candidate:4 1 udp 16777215 203.0.113.1 62000 typ relay\r\n"
    "a=candidate:5 1 udp 16777215 203.0.113.2 62000 typ RELAY\r\n";

TEST(TurnUrlHost, TakesTheHostOfTurnUrlsOnly) {
  const std::pair<const char*, const char*> rows[] = {
      {"turn:198.51.100.7:3478?transport=udp", "198.51.100.7"},
      {"turns:[2001:db8::9]:5349", "2001:db8::9"},
      {"turns:[2001:db8::9", "2001:db8::9"},
      {"turn:relay.example.net", "relay.example.net"},
      {"turn:relay.example.net?transport=tcp", "relay.example.net"},
      {"stun:198.51.100.7:3478", ""},
      {"TURN:198.51.100.7:3478", ""},
  };
  for (auto [url, host] : rows) {
    EXPECT_EQ(turn_url_host(url), host) << url;
  }
}

struct AnnotateRow {
  const char* name;
  std::vector<TurnNodeUrls> nodes;
  std::vector<std::string> appended;  // empty: SDP unchanged
};

TEST(AnnotateSdpTurnPeers, AppendsOneLinePerMatchingNode) {
  const AnnotateRow rows[] = {
      {"IPv4 match", {{"peerA", {"turn:198.51.100.7:3478?transport=udp"}}}, {"peerA"}},
      {"bracketed IPv6 matches unbracketed address",
       {{"peerB", {"turns:[2001:db8::9]:5349"}}},
       {"peerB"}},
      {"same peer twice yields one line",
       {{"peerA", {"turn:198.51.100.7:3478"}}, {"peerA", {"turns:[2001:db8::9]:5349"}}},
       {"peerA"}},
      {"entry order kept",
       {{"peerB", {"turns:[2001:db8::9]:5349"}}, {"peerA", {"turn:198.51.100.7"}}},
       {"peerB", "peerA"}},
      {"later URL of an entry matches",
       {{"peerA", {"turn:192.0.2.99:3478", "turn:198.51.100.7:3478"}}},
       {"peerA"}},
      {"stun URL never matches", {{"peerA", {"stun:198.51.100.7:3478"}}}, {}},
      {"upper-case scheme never matches", {{"peerA", {"TURN:198.51.100.7:3478"}}}, {}},
      {"host candidate address is no relay", {{"peerA", {"turn:10.0.0.5:3478"}}}, {}},
      {"indented candidate line not recognised", {{"peerA", {"turn:203.0.113.1"}}}, {}},
      {"typ must be exactly relay", {{"peerA", {"turn:203.0.113.2"}}}, {}},
      {"no nodes", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected(kBase);
    for (const auto& peer : row.appended) {
      expected += "a=x-halvo-turn-peer:" + peer + "\r\n";
    }
    EXPECT_EQ(annotate_sdp_turn_peers(kBase, row.nodes), expected);
  }
}

TEST(AnnotateSdpTurnPeers, AddsLineEndOnlyWhereMissing) {
  const std::vector<TurnNodeUrls> nodes{{"peerA", {"turn:198.51.100.7"}}};
  const std::string relay = "a=candidate:2 1 udp 1 198.51.100.7 1 typ relay";
  const std::pair<std::string, std::string> rows[] = {
      {relay + "\r\n", relay + "\r\na=x-halvo-turn-peer:peerA\r\n"},
      {relay + "\n", relay + "\n\r\na=x-halvo-turn-peer:peerA\r\n"},
      {relay, relay + "\r\na=x-halvo-turn-peer:peerA\r\n"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(annotate_sdp_turn_peers(in, nodes), out);
  }
}

TEST(ParseSdpTurnPeers, ReadsTrimmedDistinctPeerIds) {
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"v=0\r\na=x-halvo-turn-peer:peerA\r\na=x-halvo-turn-peer:peerB\r\n", {"peerA", "peerB"}},
      {"a=x-halvo-turn-peer:peerA\r\na=x-halvo-turn-peer:peerA\n", {"peerA"}},
      {"a=x-halvo-turn-peer:  peerA \t\r\n", {"peerA"}},
      {"a=x-halvo-turn-peer:   \r\na=x-halvo-turn-peer:\r\n", {}},
      {" a=x-halvo-turn-peer:peerA\r\n", {}},
      {"a=x-halvo-turn-peers:peerA\r\n", {}},
  };
  for (const auto& [sdp, peers] : rows) {
    EXPECT_EQ(parse_sdp_turn_peers(sdp), peers) << sdp;
  }
}

TEST(ParseSdpTurnPeers, ReadsBackWhatAnnotateWrote) {
  std::vector<TurnNodeUrls> nodes{{"peerB", {"turns:[2001:db8::9]:5349"}},
                                  {"peerA", {"turn:198.51.100.7"}}};
  EXPECT_EQ(parse_sdp_turn_peers(annotate_sdp_turn_peers(kBase, nodes)),
            (std::vector<std::string>{"peerB", "peerA"}));
}

}  // namespace
}  // namespace halvo::webrtc
