// AutoNAT v2 client messages and the rules it applies to a server's answers.
#include "libp2p/autonat_message.h"

#include <gtest/gtest.h>

#include "libp2p/unit/relay_fixture.h"

namespace halvo::libp2p {
namespace {

using test::addr;

// Builds the expected bytes by hand, from the inside out, so that a matching mistake in encoder
// and decoder cannot hide.
TEST(AutonatMessage, DialRequestBytesMatchTheProtobufLayout) {
  const Multiaddr a = addr("/ip4/198.51.100.7/tcp/4001");
  const core::Bytes body = encode_autonat_message(DialRequest{{a}, 0x0102030405060708});
  // Message.dialRequest (field 1) holding addrs (field 2... field 1) and the fixed64 nonce.
  core::Bytes inner{0x0a, static_cast<std::uint8_t>(a.bytes().size())};
  inner.insert(inner.end(), a.bytes().begin(), a.bytes().end());
  // The tag 0x11 is field 2 with the fixed64 wire type (2 << 3 | 1). Fixed64 is little-endian, so
  // the nonce 0x0102030405060708 appears with its lowest byte, 0x08, first.
  inner.insert(inner.end(), {0x11, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  // Writing a length as one byte works below 128. The address takes 8 bytes, so inner is 2 + 8 + 9
  // = 19.
  core::Bytes expected{0x0a, static_cast<std::uint8_t>(inner.size())};
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(body, expected);

  // Dial data: Message.dialDataResponse (field 4) with `data` of zeros.
  const core::Bytes data = encode_autonat_message(DialDataResponse{3});
  EXPECT_EQ(data, (core::Bytes{0x22, 0x05, 0x0a, 0x03, 0x00, 0x00, 0x00}));
  // A full chunk still fits the frame limit the server reads with.
  EXPECT_LE(encode_autonat_message(DialDataResponse{kDialDataChunk}).size(), kMaxAutonatMessage);
}

TEST(AutonatMessage, DecodeTable) {
  struct Row {
    const char* name;
    core::Bytes body;
    std::optional<AutonatInbound> expected;  // none: Protocol
  };
  // A truncated varint fails the whole message, while a complete but unknown status is accepted
  // and decodes to an empty optional, left for the later judgement. The count 30000 is the varint
  // 0xb0 0xea 0x01: 48 + 106 * 128 + 1 * 16384.
  const std::vector<Row> rows{
      {"response ok",
       {0x12, 0x07, 0x08, 0xc8, 0x01, 0x10, 0x00, 0x18, 0xc8},
       std::nullopt},  // truncated varint: not a protobuf
      {"response ok, dial ok",
       {0x12, 0x08, 0x08, 0xc8, 0x01, 0x10, 0x00, 0x18, 0xc8, 0x01},
       DialResponse{DialResponseStatus::Ok, 0, DialStatus::Ok}},
      {"response with unknown status",
       {0x12, 0x02, 0x08, 0x07},
       DialResponse{std::nullopt, 0, DialStatus::Unused}},
      {"dial data request",
       {0x1a, 0x05, 0x08, 0x00, 0x10, 0xb0, 0xea},
       std::nullopt},  // 0xb0 0xea is an unfinished varint
      {"dial data request 30000",
       {0x1a, 0x06, 0x08, 0x00, 0x10, 0xb0, 0xea, 0x01},
       DialDataRequest{0, 30000}},
      {"a request, which servers do not send", encode_autonat_message(DialRequest{{}, 1}),
       std::nullopt},
      {"empty message", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_autonat_message(row.body);
    if (!row.expected) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind(), ErrorKind::Protocol);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    if (const auto* want = std::get_if<DialResponse>(&*row.expected)) {
      // std::get throws if the decoder chose the other message type, which the test framework
      // reports as a failure.
      const auto& got = std::get<DialResponse>(*decoded);
      EXPECT_EQ(got.status, want->status);
      EXPECT_EQ(got.address_index, want->address_index);
      EXPECT_EQ(got.dial_status, want->dial_status);
    } else {
      const auto& want_data = std::get<DialDataRequest>(*row.expected);
      const auto& got = std::get<DialDataRequest>(*decoded);
      EXPECT_EQ(got.address_index, want_data.address_index);
      EXPECT_EQ(got.num_bytes, want_data.num_bytes);
    }
  }
}

TEST(AutonatMessage, DialBackCarriesTheNonce) {
  // The eight bytes after the tag are read little-endian, so 1 to 8 give 0x0807060504030201. Two
  // bytes are too few for a fixed64 and are refused.
  auto nonce = decode_dial_back(core::Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(*nonce, 0x0807060504030201u);
  EXPECT_FALSE(decode_dial_back(core::Bytes{0x09, 1, 2}).has_value());
  // The response has an empty body, so zero bytes are a valid encoding here and not a failure.
  EXPECT_TRUE(encode_dial_back_response().empty());
}

TEST(AutonatRules, DialDataIsPaidOnlyWithinTheBound) {
  struct Row {
    DialDataRequest request;
    std::size_t addresses;
    std::optional<ErrorKind> error;
  };
  // The bound is inclusive: kMaxDialDataBytes is paid and one byte more is LimitExceeded. The
  // address index counts from zero, so index 1 of 1 address is a Protocol error while index 2 of 3
  // is valid.
  const std::vector<Row> rows{
      {{0, 30000}, 1, std::nullopt},
      {{0, kMaxDialDataBytes}, 1, std::nullopt},
      {{0, kMaxDialDataBytes + 1}, 1, ErrorKind::LimitExceeded},
      {{0, 1ULL << 40}, 1, ErrorKind::LimitExceeded},
      {{1, 30000}, 1, ErrorKind::Protocol},
      {{2, 30000}, 3, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.num_bytes);
    auto got = dial_data_to_send(row.request, row.addresses);
    if (row.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *row.error);
    } else {
      // Comparing with the plain number is false when got holds an error, so no separate check is
      // needed.
      EXPECT_EQ(got, row.request.num_bytes);
    }
  }
}

TEST(AutonatRules, OnlyACompletedDialWithTheNonceBackProvesReachability) {
  using S = DialResponseStatus;
  using D = DialStatus;
  struct Row {
    const char* name;
    DialResponse response;
    bool nonce_returned;
    std::optional<ErrorKind> error;  // none: reachable
  };
  // Success takes all of status Ok, dial status Ok, an index that was asked for and the returned
  // nonce. A returned nonce does not rescue a rejected request, and a server that claims success
  // without it has broken the protocol. DialError means not reachable, whereas DialBackError is
  // kept apart as Io.
  const std::vector<Row> rows{
      {"dialled and the nonce came back", {S::Ok, 0, D::Ok}, true, std::nullopt},
      {"claimed dial, nonce never came", {S::Ok, 0, D::Ok}, false, ErrorKind::Protocol},
      {"not reachable", {S::Ok, 0, D::DialError}, false, ErrorKind::NotAvailable},
      {"dial back failed", {S::Ok, 0, D::DialBackError}, false, ErrorKind::Io},
      {"ok without dial status", {S::Ok, 0, D::Unused}, true, ErrorKind::Protocol},
      {"unknown dial status", {S::Ok, 0, std::nullopt}, true, ErrorKind::Protocol},
      {"dialled an address not asked for", {S::Ok, 1, D::Ok}, true, ErrorKind::Protocol},
      {"rejected", {S::RequestRejected, 0, D::Ok}, true, ErrorKind::NotAvailable},
      {"refused", {S::DialRefused, 0, D::Unused}, false, ErrorKind::NotAvailable},
      {"internal error", {S::InternalError, 0, D::Unused}, false, ErrorKind::NotAvailable},
      {"unknown status", {std::nullopt, 0, D::Ok}, true, ErrorKind::Protocol},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One address was asked for, so index 0 is the sole valid one and the row with index 1 must
    // fail.
    auto got = judge_dial_response(row.response, 1, row.nonce_returned);
    if (row.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *row.error);
    } else {
      // The message is streamed only if the check fails, so error() is not called on a success.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace halvo::libp2p
