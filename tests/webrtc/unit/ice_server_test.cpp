/*
 * Table tests for parse_ice_url: accepted URLs are compared field by field with the expected
 * value, while malformed ones must yield no value.
 */
#include "webrtc/ice_server.h"

#include <gtest/gtest.h>

namespace halvo::webrtc {
namespace {

TEST(ParseIceUrl, ReadsStunAndTurnUrls) {
  using S = IceUrlScheme;
  using T = IceUrlTransport;
  // A missing port becomes 3478 for stun and turn, 5349 for stuns and turns; a missing transport
  // becomes UDP for the first two and TCP for the others. IPv6 hosts need brackets to set their
  // colons apart from the port, and the result holds the address without them.
  const std::pair<const char*, IceUrl> rows[] = {
      {"stun:stun.example.net", {S::Stun, "stun.example.net", 3478, T::Udp}},
      {"stun:198.51.100.7:19302", {S::Stun, "198.51.100.7", 19302, T::Udp}},
      {"stuns:stun.example.net", {S::Stuns, "stun.example.net", 5349, T::Tcp}},
      {"turn:198.51.100.7:3478?transport=udp", {S::Turn, "198.51.100.7", 3478, T::Udp}},
      {"turn:198.51.100.7?transport=tcp", {S::Turn, "198.51.100.7", 3478, T::Tcp}},
      {"turn:[2001:db8::9]:3479", {S::Turn, "2001:db8::9", 3479, T::Udp}},
      {"turns:[2001:db8::9]", {S::Turns, "2001:db8::9", 5349, T::Tcp}},
      {"turns:relay.example.net:443?transport=tcp", {S::Turns, "relay.example.net", 443, T::Tcp}},
  };
  for (const auto& [text, url] : rows) {
    auto got = parse_ice_url(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, url) << text;
  }
}

TEST(ParseIceUrl, RefusesMalformedUrls) {
  // The scheme is case-sensitive, ports 0 and 65536 lie just outside the valid range, and a stun
  // URL takes no transport query even though turn does.
  for (const char* text : {"", "http://example.net", "TURN:198.51.100.7", "turn:", "turn::3478",
                           "turn:198.51.100.7:", "turn:198.51.100.7:0", "turn:198.51.100.7:65536",
                           "turn:198.51.100.7:34x", "turn:[2001:db8::9", "turn:[2001:db8::9]x",
                           "turn:198.51.100.7?transport=sctp", "turn:198.51.100.7?foo=bar",
                           "stun:198.51.100.7?transport=udp"}) {
    EXPECT_FALSE(parse_ice_url(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace halvo::webrtc
