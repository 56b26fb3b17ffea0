// TURN credential records: the request's forms and signature, and the reader rules of the answer
// in JSON and CBOR.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor_map_builder.h"
#include "codec/cbor_writer.h"
#include "core/base64.h"
#include "crypto/sha256.h"
#include "records/turn_credentials.h"

namespace halvo::records {
namespace {

using namespace std::chrono_literals;
using testing::CborEntries;

core::Bytes cbor_text(std::string_view text) {
  core::Bytes out;
  codec::CborWriter(out).write_text(text);
  return out;
}
core::Bytes cbor_int(std::int64_t value) {
  core::Bytes out;
  codec::CborWriter(out).write_int(value);
  return out;
}

TEST(TurnCredentialsRequest, SignsTheDomainKeyAndBigEndianTime) {
  const auto key = crypto::Ed25519KeyPair::generate();
  const std::string public_key = core::base64_encode(key.public_key());
  const auto at = std::chrono::system_clock::time_point(1'767'225'600s) + 900ms;
  const auto request = sign_turn_credentials_request(public_key, key, at);
  EXPECT_EQ(request.public_key, public_key);
  EXPECT_EQ(request.timestamp_unix_seconds, 1'767'225'600);

  // The digest, built by hand from its parts.
  core::Bytes signed_bytes(kTurnCredentialsDomain.begin(), kTurnCredentialsDomain.end());
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), public_key.begin(), public_key.end());
  signed_bytes.push_back(0);
  for (int shift = 56; shift >= 0; shift -= 8) {
    signed_bytes.push_back(static_cast<std::uint8_t>(1'767'225'600ULL >> shift));
  }
  const auto digest = crypto::sha256(signed_bytes);
  EXPECT_EQ(turn_credentials_digest(public_key, 1'767'225'600), digest);
  auto signature = core::base64_decode(request.signature);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(crypto::verify_ed25519_signature(key.public_key(), digest, *signature));

  // The same second signs alike; a clock before 1970 signs time 0.
  EXPECT_EQ(sign_turn_credentials_request(public_key, key, at - 500ms), request);
  const auto early =
      sign_turn_credentials_request(public_key, key, std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(early.timestamp_unix_seconds, 0);

  // Forms: compact JSON in member order; CBOR round trip; a negative time is a CBOR integer.
  EXPECT_EQ(TurnCredentialsRequest({"k", 7, "s"}).to_json(),
            R"({"public_key":"k","timestamp_unix_seconds":7,"signature":"s"})");
  EXPECT_EQ(TurnCredentialsRequest::from_cbor(request.to_cbor()).value(), request);
  EXPECT_EQ(TurnCredentialsRequest::from_cbor(TurnCredentialsRequest{"k", -3, "s"}.to_cbor())
                ->timestamp_unix_seconds,
            -3);
}

TEST(TurnCredentialsRequest, CborReaderRules) {
  const auto base = CborEntries::from_map(TurnCredentialsRequest{"k", 9, "s"}.to_cbor());
  struct Row {
    const char* name;
    core::Bytes input;
    std::string error;  // empty: reads
  };
  const std::vector<Row> rows{
      {"indefinite map", base.encode(true), ""},
      {"unknown key skipped", CborEntries(base).add("note", cbor_int(1)).encode(), ""},
      {"no signature", CborEntries(base).drop("signature").encode(), "missing field `signature`"},
      {"no key and no time",
       CborEntries(base).drop("public_key").drop("timestamp_unix_seconds").encode(),
       "missing field `public_key`"},
      {"time twice", CborEntries(base).add("timestamp_unix_seconds", cbor_int(9)).encode(),
       "duplicate field `timestamp_unix_seconds`"},
      {"time as text", CborEntries(base).set("timestamp_unix_seconds", cbor_text("9")).encode(),
       "*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = TurnCredentialsRequest::from_cbor(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->public_key, "k");
      EXPECT_EQ(read->timestamp_unix_seconds, 9);
    } else {
      ASSERT_FALSE(read.has_value());
      if (row.error != "*") {
        EXPECT_EQ(read.error().message(), row.error);
      }
    }
  }
}

TEST(TurnCredentialsResponse, ReadsJsonAndCborByTheSameRules) {
  const TurnCredentialsResponse granted{true, std::nullopt, "u", "c", {"turn:192.0.2.1:3478"}, 600};
  struct Row {
    const char* name;
    std::string json;
    std::optional<TurnCredentialsResponse> expected;  // none: refused
  };
  const std::vector<Row> rows{
      {"granted",
       R"({"accepted":true,"urls":["turn:192.0.2.1:3478"],"username":"u","credential":"c",)"
       R"("ttl_seconds":600})",
       granted},
      {"null optionals and unknown member",
       R"( {"accepted":false,"reason":null,"urls":[],"ttl_seconds":0,"extra":{"a":[1]}} )",
       TurnCredentialsResponse{}},
      {"refusal with a reason", R"({"accepted":false,"reason":"quota","urls":[],"ttl_seconds":0})",
       TurnCredentialsResponse{false, "quota", std::nullopt, std::nullopt, {}, 0}},
      {"positional, all six", R"([true,null,["turn:192.0.2.1:3478"],"u","c",600])", granted},
      {"largest ttl", R"({"accepted":true,"urls":[],"ttl_seconds":4294967295})",
       TurnCredentialsResponse{true, std::nullopt, std::nullopt, std::nullopt, {}, 4294967295u}},
      {"positional, five", R"([true,null,[],"u","c"])", std::nullopt},
      {"no ttl", R"({"accepted":true,"urls":[]})", std::nullopt},
      {"no urls", R"({"accepted":true,"ttl_seconds":1})", std::nullopt},
      {"ttl past 32 bits", R"({"accepted":true,"urls":[],"ttl_seconds":4294967296})", std::nullopt},
      {"negative ttl", R"({"accepted":true,"urls":[],"ttl_seconds":-1})", std::nullopt},
      {"accepted as a number", R"({"accepted":1,"urls":[],"ttl_seconds":1})", std::nullopt},
      {"repeated null reason",
       R"({"accepted":true,"reason":null,"reason":null,"urls":[],"ttl_seconds":1})", std::nullopt},
      {"text after the value", R"({"accepted":true,"urls":[],"ttl_seconds":1} x)", std::nullopt},
      {"not an object", R"("granted")", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = TurnCredentialsResponse::from_json(row.json);
    ASSERT_EQ(read.has_value(), row.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *row.expected);
      // The CBOR form carries the same record.
      EXPECT_EQ(TurnCredentialsResponse::from_cbor(read->to_cbor()).value(), *read);
    }
  }
  auto missing = TurnCredentialsResponse::from_json(R"({"ttl_seconds":1})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing field `accepted`"), std::string::npos);
}

TEST(TurnCredentialsResponse, CborLeavesOutAbsentOptionals) {
  const auto refusal = CborEntries::from_map(TurnCredentialsResponse{}.to_cbor());
  EXPECT_EQ(refusal.entries.size(), 3u);
  const auto full = CborEntries::from_map(
      TurnCredentialsResponse{false, "r", "u", "c", {"turn:192.0.2.1"}, 5}.to_cbor());
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.entries) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "reason", "urls", "username", "credential",
                                            "ttl_seconds"}));
  struct Row {
    const char* name;
    core::Bytes input;
    bool reads;
  };
  const std::vector<Row> rows{
      {"no ttl", CborEntries(full).drop("ttl_seconds").encode(), false},
      {"unknown key", CborEntries(full).add("region", cbor_text("eu")).encode(), true},
      {"negative ttl", CborEntries(full).set("ttl_seconds", cbor_int(-1)).encode(), false},
      {"ttl past 32 bits", CborEntries(full).set("ttl_seconds", cbor_int(4294967296)).encode(),
       false},
      {"urls twice", CborEntries(full).add("urls", cbor_text("x")).encode(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TurnCredentialsResponse::from_cbor(row.input).has_value(), row.reads);
  }
}

}  // namespace
}  // namespace halvo::records
