// Remote SDP is outside input: damaged texts must be read or refused, never crash or hang.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "webrtc/dcep.h"
#include "webrtc/sdp.h"
#include "webrtc/sdp_fingerprint.h"
#include "webrtc/sdp_turn_peers.h"

namespace halvo::webrtc {
namespace {

// A missing file yields an empty string and no error, which is why the test asserts that the text
// is not empty. Binary mode keeps the CRLF line ends as they are.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(HALVO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Byte flips, deletions, duplications and truncations, from a fixed seed.
std::string mutate(std::string text, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = 1 + static_cast<int>(rng() % 4);
  // Stops once the text is empty, since the modulo in the next line needs a size above zero.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    std::size_t at = rng() % text.size();
    switch (kind(rng)) {
      case 0:
        text[at] = static_cast<char>(byte(rng));
        break;
      case 1:
        // Asks for 1 to 8 characters; erase, like substr below, stops at the end of the text, so a
        // place near the end is fine.
        text.erase(at, 1 + rng() % 8);
        break;
      case 2:
        // Puts a copy of up to 40 characters in front of the originals. substr returns a separate
        // string, so inserting into the source does no harm.
        text.insert(at, text.substr(at, 1 + rng() % 40));
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST(SdpMutation, DamagedTextsAreReadOrRefused) {
  std::mt19937 rng(20261221);
  const std::vector<TurnNodeUrls> nodes{{"peerA", {"turn:192.0.2.2:3478"}}};
  for (const char* file :
       {"aiortc_offer.sdp", "aiortc_answer.sdp", "chromium_offer.sdp", "chromium_answer.sdp"}) {
    const std::string original = read_fixture(file);
    ASSERT_FALSE(original.empty());
    for (int i = 0; i < 2000; ++i) {
      // Each round damages the original afresh, so edits do not pile up beyond the four that
      // mutate() allows.
      const std::string text = mutate(original, rng);
      for (SdpType type : {SdpType::Offer, SdpType::Answer}) {
        auto desc = parse_sdp(text, type);
        if (!desc) {
          EXPECT_EQ(desc.error().kind(), core::AppErrorKind::Internal);
          EXPECT_TRUE(desc.error().detail().starts_with("native WebRTC: "));
        } else {
          EXPECT_FALSE(desc->ice_ufrag.empty());
          // Whatever parse_sdp accepts must also have a fingerprint that the separate extractor
          // accepts; the dereference relies on that.
          EXPECT_EQ(desc->fingerprint, *sdp_sha256_fingerprint(text));
          // What we read back, we can write and read again.
          EXPECT_TRUE(parse_sdp(write_sdp(*desc), type).has_value());
        }
      }
      (void)annotate_sdp_turn_peers(text, nodes);
      (void)parse_sdp_turn_peers(text);
    }
  }
}

TEST(SdpMutation, DamagedOpenMessagesAreReadOrRefused) {
  std::mt19937 rng(7);
  dcep::OpenMessage open{0x00, 256, 0, "halvo-msg-v1", "proto"};
  const core::Bytes good = dcep::encode_open(open);
  for (int i = 0; i < 5000; ++i) {
    core::Bytes b = good;
    // The new value may equal the old one, so an undamaged message can turn up and parsing it is
    // no failure.
    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 3 == 0) {
      // The new size runs from 0 to the full size, both included, so the message may be emptied or
      // left whole.
      b.resize(rng() % (b.size() + 1));
    }
    if (auto parsed = dcep::parse_open(b)) {
      // An accepted message must account for all its bytes: undamaged, that is 12 + 12 + 5 = 29.
      EXPECT_EQ(dcep::kOpenHeaderSize + parsed->label.size() + parsed->protocol.size(), b.size());
    }
  }
}

}  // namespace
}  // namespace halvo::webrtc
