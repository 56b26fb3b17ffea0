// WebRtcSignalResponse in CBOR: the four members in order with absent values as null, and the
// reader's leniency (any order, unknown keys, missing optionals).

#include <gtest/gtest.h>

#include "codec/cbor_writer.h"
#include "crypto/signature.h"
#include "records/signal_signing.h"
#include "records/webrtc_signal_response.h"

namespace halvo::records {
namespace {

// Gives the bytes 0 to 15 in order, so a misplaced byte shows in the encoding.
core::Uuid fixed_id() {
  core::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(i);
  }
  return id;
}

TEST(WebRtcSignalResponse, RefusalBytesAndRoundTrip) {
  const auto bytes = WebRtcSignalResponse::refuse(fixed_id(), "unverified").to_cbor();
  // 0xA4 opens a map of four pairs. The expected bytes are built by hand, apart from the writer
  // under test.
  core::Bytes expected{0xA4};
  // Writes a short CBOR text string, whose length fits in the first byte: "session_id" has 10
  // characters and starts with 0x6A. This form holds only for fewer than 24 bytes.
  auto text = [&](std::string_view t) {
    expected.push_back(static_cast<std::uint8_t>(0x60 + t.size()));
    expected.insert(expected.end(), t.begin(), t.end());
  };
  text("session_id");
  // 0x50 announces a byte string of 16. Further down, 0xF4 is false and 0xF6 is null, the form an
  // absent signal takes.
  expected.push_back(0x50);
  for (int i = 0; i < 16; ++i) {
    expected.push_back(static_cast<std::uint8_t>(i));
  }
  text("accepted");
  expected.push_back(0xF4);
  text("reason");
  text("unverified");
  text("signal");
  expected.push_back(0xF6);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(WebRtcSignalResponse::from_cbor(bytes),
            WebRtcSignalResponse::refuse(fixed_id(), "unverified"));
}

TEST(WebRtcSignalResponse, AcceptanceCarriesTheAnswer) {
  // A new key on each run gives a different signature, so the test compares a round trip instead
  // of fixed bytes.
  const auto key = crypto::Ed25519KeyPair::generate();
  auto answer = sign_webrtc_signal("k", key, WebRtcSignalAnswer{fixed_id(), "v=0", {1, 2}});
  const auto response = WebRtcSignalResponse::accept(fixed_id(), answer);
  auto back = WebRtcSignalResponse::from_cbor(response.to_cbor());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, response);
  EXPECT_FALSE(back->reason.has_value());
}

TEST(WebRtcSignalResponse, ReaderTakesAnyOrderAndSkipsUnknownMembers) {
  core::Bytes bytes;
  codec::CborWriter w(bytes);
  // The announced number must match the pairs written below. Leaving out reason and signal must
  // read the same as null.
  w.begin_map(3);
  w.write_text("accepted");
  w.write_bool(true);
  w.write_text("extra");
  w.write_uint(7);
  w.write_text("session_id");
  const auto id = fixed_id();
  w.write_bytes(core::ByteView(id.bytes.data(), id.bytes.size()));
  EXPECT_EQ(WebRtcSignalResponse::from_cbor(bytes), WebRtcSignalResponse::accept(id));

  // Unlike the optional members, session_id is required, so a map with only accepted is refused.
  core::Bytes missing;
  codec::CborWriter m(missing);
  m.begin_map(1);
  m.write_text("accepted");
  m.write_bool(true);
  EXPECT_FALSE(WebRtcSignalResponse::from_cbor(missing).has_value());
}

}  // namespace
}  // namespace halvo::records
