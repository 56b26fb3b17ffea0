#include "records/signal_signing.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "core/hex.h"

namespace halvo::records {
namespace {

const core::Uuid kId = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const std::string kIdHex = "00112233445566778899aabbccddeeff";

std::string hex_of(const core::Bytes& b) {
  return core::hex_encode(b);
}
std::string hex_text(std::string_view t) {
  return core::hex_encode(core::as_bytes(t));
}

crypto::Ed25519KeyPair test_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

TEST(SignalSigningBytes, CanonicalLayouts) {
  struct Row {
    const char* name;
    core::Bytes bytes;
    std::string hex;
  };
  std::vector<Row> rows = {
      {"call busy", call_signal_signing_bytes(CallSignalBusy{kId}),
       hex_text("halvo-call-signal/1") + "00" + "00000004" + hex_text("busy") + kIdHex},
      {"webrtc busy", webrtc_signal_signing_bytes(WebRtcSignalBusy{kId}),
       hex_text("halvo-webrtc-signal/1") + "00" + "00000004" + hex_text("busy") + kIdHex},
      {"ice candidate, mid absent, index 0",
       webrtc_signal_signing_bytes(WebRtcSignalIceCandidate{kId, "c", std::nullopt, 0}),
       hex_text("halvo-webrtc-signal/1") + "00" + "0000000d" + hex_text("ice_candidate") + kIdHex +
           "00000001" + hex_text("c") + "00" + "010000"},
      {"ice candidate, mid empty, index absent",
       call_signal_signing_bytes(CallSignalIceCandidate{kId, "c", "", std::nullopt}),
       hex_text("halvo-call-signal/1") + "00" + "0000000d" + hex_text("ice_candidate") + kIdHex +
           "00000001" + hex_text("c") + "0100000000" + "00"},
      {"offer with empty sdp",
       call_signal_signing_bytes(CallSignalOffer{kId, "", core::Bytes{0xAB, 0xCD}, 0x0102}),
       hex_text("halvo-call-signal/1") + "00" + "00000005" + hex_text("offer") + kIdHex +
           "00000000" + "00000002abcd" + "0102"},
      {"answer", webrtc_signal_signing_bytes(WebRtcSignalAnswer{kId, "sd", core::Bytes{1}}),
       hex_text("halvo-webrtc-signal/1") + "00" + "00000006" + hex_text("answer") + kIdHex +
           "00000002" + hex_text("sd") + "0000000101"},
      {"webrtc close",
       webrtc_signal_signing_bytes(WebRtcSignalClose{kId, SignalCloseReason::Timeout}),
       hex_text("halvo-webrtc-signal/1") + "00" + "00000005" + hex_text("close") + kIdHex +
           "00000007" + hex_text("timeout")},
      {"webrtc reject",
       webrtc_signal_signing_bytes(
           WebRtcSignalReject{kId, WebRtcRejectReason::DataChannelUnavailable}),
       hex_text("halvo-webrtc-signal/1") + "00" + "00000006" + hex_text("reject") + kIdHex +
           "00000018" + hex_text("data_channel_unavailable")},
      {"call hangup",
       call_signal_signing_bytes(CallSignalHangup{kId, SignalCloseReason::NetworkDrop}),
       hex_text("halvo-call-signal/1") + "00" + "00000006" + hex_text("hangup") + kIdHex +
           "0000000c" + hex_text("network_drop")},
      {"call reject",
       call_signal_signing_bytes(CallSignalReject{kId, CallRejectReason::UserDeclined}),
       hex_text("halvo-call-signal/1") + "00" + "00000006" + hex_text("reject") + kIdHex +
           "0000000d" + hex_text("user_declined")},
      {"no microphone", call_signal_signing_bytes(CallSignalNoMicrophone{kId}),
       hex_text("halvo-call-signal/1") + "00" + "0000000d" + hex_text("no_microphone") + kIdHex},
      {"no answer", call_signal_signing_bytes(CallSignalNoAnswer{kId}),
       hex_text("halvo-call-signal/1") + "00" + "00000009" + hex_text("no_answer") + kIdHex},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hex_of(row.bytes), row.hex) << row.name;
  }
  EXPECT_EQ(call_signal_signing_bytes(CallSignalBusy{kId}).size(), 44u);
  EXPECT_EQ(webrtc_signal_signing_bytes(WebRtcSignalBusy{kId}).size(), 46u);
}

TEST(SignalSigningBytes, FieldBoundariesCannotMove) {
  // Texts that would collide if they were merely joined produce different bytes.
  auto a = webrtc_signal_signing_bytes(WebRtcSignalIceCandidate{kId, "ab", "c", std::nullopt});
  auto b = webrtc_signal_signing_bytes(WebRtcSignalIceCandidate{kId, "a", "bc", std::nullopt});
  EXPECT_NE(a, b);
  auto c = webrtc_signal_signing_bytes(
      WebRtcSignalIceCandidate{kId, std::string("a\0", 2), std::nullopt, std::nullopt});
  auto d = webrtc_signal_signing_bytes(WebRtcSignalIceCandidate{kId, "a", "", std::nullopt});
  EXPECT_NE(c, d);
  // The same members under the two domains never sign alike.
  EXPECT_NE(webrtc_signal_signing_bytes(WebRtcSignalOffer{kId, "s", core::Bytes(64, 1), 1}),
            call_signal_signing_bytes(CallSignalOffer{kId, "s", core::Bytes(64, 1), 1}));
}

TEST(SignalSigning, SignsDeterministicallyAndVerifies) {
  auto identity = test_identity();
  std::string key = core::base64_encode(identity.public_key());
  CallSignalBody body = CallSignalOffer{kId, "v=0", core::Bytes(64, 9), 1};
  CallSignal one = sign_call_signal(key, identity, body);
  CallSignal two = sign_call_signal(key, identity, body);
  EXPECT_EQ(one.sender_signature, two.sender_signature);
  EXPECT_EQ(one.sender_signature.size(), 88u);
  EXPECT_EQ(one.sender_public_key, key);
  EXPECT_TRUE(verify_call_signal(one).has_value());
  EXPECT_TRUE(crypto::verify_ed25519_signature(identity.public_key(),
                                               call_signal_signing_bytes(body),
                                               *core::base64_decode(one.sender_signature)));

  WebRtcSignal w = sign_webrtc_signal(key, identity, WebRtcSignalBusy{kId});
  EXPECT_TRUE(verify_webrtc_signal(w).has_value());
}

TEST(SignalSigning, VerificationRefusals) {
  auto identity = test_identity();
  std::string key = core::base64_encode(identity.public_key());
  WebRtcSignal good = sign_webrtc_signal(key, identity, WebRtcSignalOffer{kId, "v=0", {}, 1});
  struct Row {
    const char* name;
    std::function<void(WebRtcSignal&)> change;
  };
  std::vector<Row> rows = {
      {"body changed", [](WebRtcSignal& s) { std::get<WebRtcSignalOffer>(s.body).sdp = "v=1"; }},
      {"version changed",
       [](WebRtcSignal& s) { std::get<WebRtcSignalOffer>(s.body).protocol_version = 2; }},
      {"key not base64", [](WebRtcSignal& s) { s.sender_public_key = "*"; }},
      {"signature not base64", [](WebRtcSignal& s) { s.sender_signature.pop_back(); }},
      {"short key",
       [](WebRtcSignal& s) { s.sender_public_key = core::base64_encode(core::Bytes(31, 1)); }},
      {"other key",
       [](WebRtcSignal& s) {
         s.sender_public_key = core::base64_encode(crypto::Ed25519KeyPair::generate().public_key());
       }},
  };
  for (const auto& row : rows) {
    WebRtcSignal s = good;
    row.change(s);
    auto r = verify_webrtc_signal(s);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind(), core::AppErrorKind::InvalidSignature) << row.name;
  }
  // A call signal signature never verifies a WebRTC signal of the same members.
  CallSignal call = sign_call_signal(key, identity, CallSignalBusy{kId});
  WebRtcSignal as_webrtc{call.sender_public_key, call.sender_signature, WebRtcSignalBusy{kId}};
  EXPECT_FALSE(verify_webrtc_signal(as_webrtc).has_value());
}

}  // namespace
}  // namespace halvo::records
