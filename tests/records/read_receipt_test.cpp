/*
 * Checks read receipts from the bytes that are signed to the CBOR forms sent and answered. A
 * request is built by signing a canonical text of ids, key and time, and the signature check
 * rebuilds that text from the request's own members. The precheck of version and age is separate
 * and works without a valid key or signature. Both checks return an empty optional for success and
 * a reason otherwise, so the order of their steps shows in which reason comes back.
 */
#include "records/read_receipt.h"

#include <gtest/gtest.h>

#include <functional>

#include "codec/value.h"
#include "core/base64.h"
#include "core/time.h"

namespace halvo::records {
namespace {

using codec::Value;
using namespace std::chrono_literals;

// A fixed seed gives the same key pair on each call, so tests can rebuild it freely.
crypto::Ed25519KeyPair identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Dereferences the result without a check, so it must hold a value.
std::string text_of(const core::Result<core::Bytes>& b) {
  return std::string(core::as_text(*b));
}

TEST(ReadReceiptSigningBytes, SortedIdsThenKeyThenTime) {
  std::vector<std::string> ids = {"b", "a", "a"};
  auto bytes = read_receipt_signing_bytes(ids, "KEY", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(bytes.has_value());
  // The explicit length 31 keeps the embedded zeros: 21 bytes of prefix with its zero, three ids
  // of 2 bytes, and 4 for the key. Repeated ids are kept, and the time ends the text without a
  // zero.
  EXPECT_EQ(text_of(bytes),
            std::string("halvo-read-receipt/1\0a\0a\0b\0KEY\0", 31) + "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "a"}));  // the caller's list is untouched

  // Sorting is by unsigned bytes: a prefix goes before the longer id, and 0xC3 goes after "z".
  std::vector<std::string> prefixed = {"abc", "ab", "\xC3\xA9", "z"};
  EXPECT_EQ(text_of(read_receipt_signing_bytes(prefixed, "k", "t")),
            std::string("halvo-read-receipt/1\0ab\0abc\0z\0\xC3\xA9\0k\0t", 36));

  auto empty = read_receipt_signing_bytes({}, "k", "t");
  EXPECT_EQ(text_of(empty), std::string("halvo-read-receipt/1\0k\0t", 24));
  EXPECT_EQ(empty->size(), 21u + 2u + 1u);
}

TEST(ReadReceiptSigningBytes, ZeroBytesAreRefused) {
  // One id "a\0b" would otherwise sign exactly like the two ids "a" and "b".
  std::vector<std::string> one = {std::string("a\0b", 3)};
  std::vector<std::string> two = {"a", "b"};
  EXPECT_FALSE(read_receipt_signing_bytes(one, "k", "t").has_value());
  EXPECT_TRUE(read_receipt_signing_bytes(two, "k", "t").has_value());
  EXPECT_FALSE(read_receipt_signing_bytes(two, std::string("k\0", 2), "t").has_value());
  EXPECT_FALSE(read_receipt_signing_bytes(two, "k", std::string("t\0", 2)).has_value());

  // A request signed over the two-id bytes but carrying the one-id list is refused.
  auto id = identity();
  std::string key = core::base64_encode(id.public_key());
  auto signed_two = build_read_receipt_request(two, key, id, "t");
  ASSERT_TRUE(signed_two.has_value());
  // The signature stays valid for the two-id list; only the ids are swapped. Since no signing
  // bytes exist for an id with a zero in it, the check has to answer with a reason instead of
  // comparing.
  ReadReceiptRequest forged = *signed_two;
  forged.message_ids = one;
  EXPECT_EQ(read_receipt_signature_check(forged), kReceiptReasonInvalidSignature);
  EXPECT_FALSE(build_read_receipt_request(one, key, id, "t").has_value());
}

TEST(ReadReceipt, SignatureChecksInOrder) {
  auto id = identity();
  std::string key = core::base64_encode(id.public_key());
  // The ids are given out of order on purpose; the reordering row below passes because signing
  // sorts them.
  auto request = build_read_receipt_request({"m2", "m1"}, key, id, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->protocol_version, kReadReceiptProtocol);
  EXPECT_EQ(read_receipt_signature_check(*request), std::nullopt);
  struct Row {
    const char* name;
    std::function<void(ReadReceiptRequest&)> change;
    std::optional<std::string_view> reason;
  };
  // The key is decoded before the signature, so with both bad the key is blamed. A key that is
  // proper base64 but 31 bytes long gets past decoding and is reported as an invalid signature,
  // not as an invalid key.
  std::vector<Row> rows = {
      {"ids reordered", [](auto& r) { std::swap(r.message_ids[0], r.message_ids[1]); },
       std::nullopt},
      {"id added", [](auto& r) { r.message_ids.push_back("m3"); }, kReceiptReasonInvalidSignature},
      {"key not base64", [](auto& r) { r.reader_public_key = "%%"; },
       kReceiptReasonInvalidPublicKey},
      {"key and signature both bad",
       [](auto& r) {
         r.reader_public_key = "%%";
         r.reader_signature = "%%";
       },
       kReceiptReasonInvalidPublicKey},
      {"signature not base64", [](auto& r) { r.reader_signature = "%%"; },
       kReceiptReasonInvalidSignature},
      {"key of 31 bytes",
       [](auto& r) { r.reader_public_key = core::base64_encode(core::Bytes(31, 1)); },
       kReceiptReasonInvalidSignature},
      {"time changed", [](auto& r) { r.created_at = "2026-01-01T00:00:01+00:00"; },
       kReceiptReasonInvalidSignature},
  };
  for (const auto& row : rows) {
    // Each row changes a fresh copy, so no change carries over to the next.
    ReadReceiptRequest r = *request;
    row.change(r);
    EXPECT_EQ(read_receipt_signature_check(r), row.reason) << row.name;
  }
}

TEST(ReadReceipt, PrecheckVersionThenTimeWindow) {
  auto now = *core::parse_rfc3339("2026-06-01T12:00:00+00:00");
  auto at = [](std::chrono::system_clock::time_point t) { return core::format_rfc3339(t); };
  struct Row {
    const char* name;
    std::string version;
    std::string created_at;
    std::optional<std::string_view> reason;
  };
  std::string v(kReadReceiptProtocol);
  // The window includes both ends: 604800 s is 7 days of 86400 s and still passes, as does 300 s
  // ahead. Offsets are resolved first, so 14:00 at +02:00 equals noon. The row with both a bad
  // version and a bad time shows that the version is judged first, by exact comparison.
  std::vector<Row> rows = {
      {"now", v, at(now), std::nullopt},
      {"exactly 7 days old", v, at(now - 604800s), std::nullopt},
      {"one second older", v, at(now - 604801s), kReceiptReasonStale},
      {"exactly 300 s ahead", v, at(now + 300s), std::nullopt},
      {"301 s ahead", v, at(now + 301s), kReceiptReasonStale},
      {"other offset, same instant", v, "2026-06-01T14:00:00+02:00", std::nullopt},
      {"unparsable", v, "yesterday", kReceiptReasonStale},
      {"trailing space in version", v + " ", "yesterday", kReceiptReasonUnsupportedVersion},
      {"version letter case", "/halvo/Read-receipt/1.0.0", at(now),
       kReceiptReasonUnsupportedVersion},
  };
  for (const auto& row : rows) {
    // The placeholder key and signature show that the precheck looks at neither.
    ReadReceiptRequest r{row.version, {}, "k", "s", row.created_at};
    EXPECT_EQ(read_receipt_precheck(r, now), row.reason) << row.name;
  }
}

// Encodes hand-built values, which lets the tests feed the readers maps that the records' own
// writers do not produce.
core::Bytes cbor_of(const Value& v) {
  core::Bytes out;
  codec::CborWriter w(out);
  codec::write_cbor(v, w);
  return out;
}

TEST(ReadReceipt, CborFormsAndReaderRules) {
  ReadReceiptRequest request{std::string(kReadReceiptProtocol), {"b", "a"}, "k", "s", "c"};
  core::Bytes bytes;
  request.serialize_cbor(bytes);
  // In CBOR a map head is 0xA0 plus the number of entries, so 0xA5 means five members. By the same
  // sum an acknowledgement has two, its reason left out, and a rejection three.
  EXPECT_EQ(bytes[0], 0xA5);
  codec::CborReader reader(bytes);
  auto back = ReadReceiptRequest::deserialize_cbor(reader);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, request);

  core::Bytes ack;
  ReadReceiptResponse::ack({"a"}).serialize_cbor(ack);
  EXPECT_EQ(ack[0], 0xA2);
  core::Bytes rejected;
  ReadReceiptResponse::rejected("stale_receipt").serialize_cbor(rejected);
  EXPECT_EQ(rejected[0], 0xA3);

  auto read_response = [](const Value& v) {
    core::Bytes b = cbor_of(v);
    codec::CborReader r(b);
    return ReadReceiptResponse::deserialize_cbor(r);
  };
  // Inserting keeps repeated keys, which the duplicate-field row relies on.
  auto response_map = [](std::initializer_list<std::pair<Value, Value>> entries) {
    Value m = Value::map();
    for (const auto& [k, v] : entries) {
      m.insert(k, v);
    }
    return m;
  };
  auto null_reason = read_response(response_map(
      {{"message_ids", Value::sequence()}, {"status", "ack"}, {"reason", Value::none()}}));
  ASSERT_TRUE(null_reason.has_value());
  EXPECT_FALSE(null_reason->reason.has_value());
  struct Row {
    const char* name;
    Value input;
    std::string error;
  };
  // A null reason still counts as seen, so a second one is a duplicate; testing whether the stored
  // reason is empty would miss it. An empty error text in a row means that any message will do.
  std::vector<Row> rows = {
      {"no status", response_map({{"message_ids", Value::sequence()}}), "missing field `status`"},
      {"reason twice after null",
       response_map({{"message_ids", Value::sequence()},
                     {"status", "x"},
                     {"reason", Value::none()},
                     {"reason", "y"}}),
       "duplicate field `reason`"},
      {"reason not text",
       response_map({{"message_ids", Value::sequence()}, {"status", "x"}, {"reason", 1}}), ""},
  };
  for (const auto& row : rows) {
    auto r = read_response(row.input);
    ASSERT_FALSE(r.has_value()) << row.name;
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
  // Requests: an unknown key is skipped, a repeated one refused.
  Value m = Value::map();
  m.insert("protocol_version", "v");
  m.insert("message_ids", Value::sequence());
  m.insert("note", Value::map());
  m.insert("reader_public_key", "k");
  m.insert("reader_signature", "s");
  m.insert("created_at", "c");
  core::Bytes b = cbor_of(m);
  codec::CborReader r1(b);
  EXPECT_TRUE(ReadReceiptRequest::deserialize_cbor(r1).has_value());
  // The repeated member has the same value as the first and is refused all the same.
  m.insert("created_at", "c");
  b = cbor_of(m);
  codec::CborReader r2(b);
  auto dup = ReadReceiptRequest::deserialize_cbor(r2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate field `created_at`");
}

}  // namespace
}  // namespace halvo::records
