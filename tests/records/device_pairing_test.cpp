// The pairing records: the pairing code's JSON reading rules, and the CBOR forms of the pairing
// request and answer (map sizes, member order, absent members left out, the reading contract).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/cbor_writer.h"
#include "records/cbor_map_builder.h"
#include "records/descriptor_samples.h"
#include "records/device_pairing.h"

namespace halvo::records {
namespace {

using testing::CborEntries;

DevicePairingCode sample_code() {
  return {"5f0c8f52-2d7e-4a51-9d3c-0b1f2e3d4c5b",
          std::string(43, 'A') + "=",
          "12D3KooWShow",
          {"/ip4/192.168.1.5/tcp/4001", "/ip4/192.168.1.5/udp/4001/quic-v1"},
          "2026-03-01T10:05:00+00:00"};
}

DevicePairRequest sample_request(std::optional<std::string> label) {
  DevicePairRequest r;
  r.pairing_id = "pid";
  r.psk_b64 = "key=";
  r.descriptor = testing::sample_descriptor(true);
  r.device_label = std::move(label);
  r.created_at = "2026-03-01T10:01:00+00:00";
  return r;
}

core::Bytes cbor_text(std::string_view text) {
  core::Bytes out;
  codec::CborWriter(out).write_text(text);
  return out;
}

core::Bytes cbor_null() {
  return {0xf6};
}

TEST(DevicePairingCodeRecord, WritesItsMembersInOrderAndReadsThemBack) {
  const auto code = sample_code();
  const std::string json = code.to_json();
  EXPECT_EQ(
      json,
      "{\"pairing_id\":\"5f0c8f52-2d7e-4a51-9d3c-0b1f2e3d4c5b\",\"psk_b64\":\"" +
          std::string(43, 'A') +
          "=\",\"peer_id\":\"12D3KooWShow\",\"addresses\":[\"/ip4/192.168.1.5/tcp/4001\","
          "\"/ip4/192.168.1.5/udp/4001/quic-v1\"],\"expires_at\":\"2026-03-01T10:05:00+00:00\"}");
  auto back = DevicePairingCode::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, code);
}

TEST(DevicePairingCodeRecord, ReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: reads as the sample
  };
  const std::string members_reversed =
      R"({"expires_at":"2026-03-01T10:05:00+00:00","addresses":["/ip4/192.168.1.5/tcp/4001",)"
      R"("/ip4/192.168.1.5/udp/4001/quic-v1"],"peer_id":"12D3KooWShow","psk_b64":")" +
      std::string(43, 'A') + R"(=","pairing_id":"5f0c8f52-2d7e-4a51-9d3c-0b1f2e3d4c5b"})";
  std::string with_extra = members_reversed;
  with_extra.insert(1, R"("extra":{"any":[1,2]},)");
  const std::vector<Case> cases = {
      {"any member order", members_reversed, ""},
      {"an unknown member is skipped", with_extra, ""},
      {"white space after the object", members_reversed + " \n", ""},
      {"no expires_at", R"({"pairing_id":"a","psk_b64":"b","peer_id":"c","addresses":[]})",
       "missing field `expires_at`"},
      {"the first absent member is named", R"({"psk_b64":"b","peer_id":"c","addresses":[]})",
       "missing field `pairing_id`"},
      {"four elements", R"(["a","b","c",[]])",
       "invalid length 4, expected struct DevicePairingCode with 5 elements"},
      {"addresses as one text",
       R"({"pairing_id":"a","psk_b64":"b","peer_id":"c",)"
       R"("addresses":"/ip4/1.2.3.4/tcp/1","expires_at":"x"})",
       "invalid type"},
      {"a member twice",
       R"({"pairing_id":"a","pairing_id":"a","psk_b64":"b","peer_id":"c",)"
       R"("addresses":[],"expires_at":"x"})",
       "duplicate field `pairing_id`"},
      {"trailing characters", members_reversed + "x", "trailing characters"},
      {"not an object", R"("halvo")", "expected struct DevicePairingCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DevicePairingCode::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, sample_code());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(DevicePairRequestRecord, MapSizeAndKeyOrderFollowTheLabel) {
  const auto without = sample_request(std::nullopt).to_cbor();
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without[0], 0xA5);
  std::vector<std::string> keys;
  for (const auto& [key, value] : CborEntries::from_map(without).entries)
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "pairing_id", "psk_b64",
                                            "descriptor", "created_at"}));
  const auto with = sample_request("Laptop").to_cbor();
  EXPECT_EQ(with[0], 0xA6);
  for (const auto& bytes : {without, with}) {
    auto back = DevicePairRequest::from_cbor(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->to_cbor(), bytes);
  }
  EXPECT_EQ(DevicePairRequest::from_cbor(with)->device_label, "Laptop");
}

TEST(DevicePairRequestRecord, ReadingContract) {
  const auto base = CborEntries::from_map(sample_request(std::nullopt).to_cbor());
  struct Case {
    const char* name;
    CborEntries map;
    std::string error;  // empty: reads, without a label
  };
  const std::vector<Case> cases = {
      {"a null label is none", CborEntries(base).add("device_label", cbor_null()), ""},
      {"an unknown key is ignored", CborEntries(base).add("other", cbor_text("x")), ""},
      {"no pairing id nor created_at", CborEntries(base).drop("pairing_id").drop("created_at"),
       "missing field `pairing_id`"},
      {"a label after a null one",
       CborEntries(base).add("device_label", cbor_null()).add("device_label", cbor_text("x")),
       "duplicate field `device_label`"},
      {"no descriptor", CborEntries(base).drop("descriptor"), "missing field `descriptor`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DevicePairRequest::from_cbor(c.map.encode());
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, sample_request(std::nullopt));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(DevicePairResponseRecord, TheTwoFormsAndTheirMapSizes) {
  const auto rejected = DevicePairResponse::rejected("pairing_mismatch").to_cbor();
  core::Bytes expected{0xA2};
  for (std::string_view text : {"status", "rejected", "reason", "pairing_mismatch"}) {
    const auto t = cbor_text(text);
    expected.insert(expected.end(), t.begin(), t.end());
  }
  EXPECT_EQ(rejected, expected);
  EXPECT_EQ(DevicePairResponse::paired(testing::sample_descriptor(false), "Desk").to_cbor()[0],
            0xA3);
  const auto paired = DevicePairResponse::paired(testing::sample_descriptor(false), std::nullopt);
  EXPECT_EQ(paired.to_cbor()[0], 0xA2);
  for (const auto& response : {paired, DevicePairResponse::rejected("no_active_pairing")}) {
    auto back = DevicePairResponse::from_cbor(response.to_cbor());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, response);
  }
  // A bare "paired" reads; what the joining device makes of it is its own concern.
  CborEntries bare;
  bare.add("status", cbor_text("paired"));
  auto only_status = DevicePairResponse::from_cbor(bare.encode());
  ASSERT_TRUE(only_status.has_value());
  EXPECT_FALSE(only_status->descriptor.has_value());
  EXPECT_FALSE(DevicePairResponse::from_cbor(CborEntries().add("reason", cbor_text("x")).encode())
                   .has_value());
}

}  // namespace
}  // namespace halvo::records
