/*
 * Pins down the exact bytes and texts of bootstrap catalogues: what is signed, how the JSON and
 * CBOR forms are written, and which inputs are refused. The signing tests build records in memory
 * and compare them with byte strings laid out by hand, so a change in segment order, marker or
 * integer width shows up at once. The reading tests go the other way and feed JSON to
 * SignedCatalog, or small hand-built CBOR maps to the request and response types. An empty error,
 * or a flag, marks the table rows that must read.
 */
#include "records/bootstrap_catalog.h"

#include <gtest/gtest.h>

#include "codec/cbor_reader.h"
#include "records/bootstrap_catalog_wire.h"

namespace halvo::records {
namespace {

// Takes views because the expected data holds NUL bytes: a plain literal turned into a view would
// end at its first NUL, while the sv suffix keeps the full length.
core::Bytes bytes_of(std::initializer_list<std::string_view> parts) {
  core::Bytes out;
  for (auto p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
using namespace std::string_view_literals;

BootstrapNodeRecord minimal() {
  BootstrapNodeRecord r;
  r.record_type = "halvo_bootstrap_node";
  r.record_version = 1;
  r.peer_id = "P";
  r.multiaddrs = {"/a", "/b"};
  r.created_at = "c";
  r.expires_at = "E";
  return r;
}

TEST(CatalogSigningBytes, RecordSegmentsInOrder) {
  auto r = minimal();
  // With the optional members unset, the signed bytes come down to the peer id, the addresses and
  // the expiry. The expiry closes the record without a NUL; the other texts end in one.
  EXPECT_EQ(bootstrap_node_record_signing_bytes(r), bytes_of({"P\0/a\0/b\0E"sv}));

  r.capabilities = {"b", "a", "b"};
  // Marker FA precedes four 32-bit big-endian numbers, so 0x01020304 comes out as 01 02 03 04.
  r.mailbox_retention = MailboxRetention{1, 2, 0x01020304, 0};
  // Marker FE opens the list and FD closes each endpoint. The priority takes two big-endian bytes,
  // 0x0102 as 01 02, and an absent priority is signed as 00 00.
  r.turn_endpoints = {TurnEndpoint{{"t1", "t2"}, 0x0102}, TurnEndpoint{{"t3"}, std::nullopt}};
  // The absent url leaves just its NUL, and the order 5 becomes 00 00 00 05 followed by a NUL.
  r.public_meta = PublicNodeMeta{"n", "t", "i", std::nullopt, 5, "k"};
  r.passport_reference = PassportReferenceV2{"x", "u", "h", 0x0102030405060708, "pe"};
  r.node_name = "not covered";
  r.public_key = "not covered";
  // The literals are split after some hex escapes because an escape swallows the hex digits that
  // follow it: FB directly followed by the letter a would be read as one longer escape. The sv
  // suffix covers the whole joined literal.
  const auto expected = bytes_of({"P\0/a\0/b\0"sv,
                                  "\xFB"
                                  "a\0b\0"sv,
                                  "\xFA\0\0\0\x01\0\0\0\x02\x01\x02\x03\x04\0\0\0\0"sv,
                                  "\xFE"
                                  "t1\0t2\0\x01\x02\xFD"
                                  "t3\0\0\0\xFD"sv,
                                  "\xFC"
                                  "n\0t\0i\0\0\0\0\0\x05\0k\0"sv,
                                  "\xF9"
                                  "x\0u\0h\0\x01\x02\x03\x04\x05\x06\x07\x08pe\0"sv,
                                  "E"sv});
  EXPECT_EQ(bootstrap_node_record_signing_bytes(r), expected);

  // Order and repeats of the capabilities do not change what is signed.
  auto reordered = r;
  // The list signed above was b, a, b and came out as a, b: sorted, with repeats dropped.
  reordered.capabilities = {"a", "b"};
  EXPECT_EQ(bootstrap_node_record_signing_bytes(reordered), expected);
}

TEST(CatalogSigningBytes, CatalogHeaderAndRecordSeparators) {
  // The version 0x01000002 is signed as 01 00 00 02 without a NUL, while the three texts have one.
  // Byte FF closes each record, the last included, and the fingerprint adds nothing to the
  // expected bytes.
  BootstrapCatalog c{"T", 0x01000002, "C", "S", "fingerprint", {minimal(), minimal()}};
  EXPECT_EQ(bootstrap_catalog_signing_bytes(c),
            bytes_of({"T\0\x01\0\0\x02"
                      "C\0S\0"sv,
                      "P\0/a\0/b\0E\xFF"sv, "P\0/a\0/b\0E\xFF"sv}));
}

TEST(CatalogForms, EmptyCatalogAndOmittedSenderMembers) {
  // The fingerprint and the two optional members beside the catalogue vanish from the text when
  // unset, whereas the empty record list is still written.
  SignedCatalog s{BootstrapCatalog{"halvo_bootstrap_catalog", 1, "c", "S", std::nullopt, {}},
                  std::nullopt, std::nullopt};
  EXPECT_EQ(s.serialize(), R"({"catalog":{"catalog_type":"halvo_bootstrap_catalog",)"
                           R"("catalog_version":1,"created_at":"c","source_peer_id":"S",)"
                           R"("records":[]}})");
  EXPECT_EQ(s.serialize_pretty(),
            "{\n  \"catalog\": {\n    \"catalog_type\": \"halvo_bootstrap_catalog\",\n"
            "    \"catalog_version\": 1,\n    \"created_at\": \"c\",\n"
            "    \"source_peer_id\": \"S\",\n    \"records\": []\n  }\n}");
}

struct CatalogReadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  std::string name;
  std::string catalog;  // the value of "catalog"
  std::string error;
};

class CatalogReading : public ::testing::TestWithParam<CatalogReadCase> {};

TEST_P(CatalogReading, ReadsOrFails) {
  auto parsed = SignedCatalog::deserialize(R"({"catalog":)" + GetParam().catalog + "}");
  if (GetParam().error.empty()) {
    EXPECT_TRUE(parsed) << parsed.error().text();
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find(GetParam().error), std::string::npos)
        << parsed.error().text();
  }
}

// Must itself read without error: the third_record_broken case puts two of these in front so that
// the failure comes from the last record.
const std::string kRecord =
    R"({"record_type":"halvo_bootstrap_node","record_version":1,"peer_id":"P",)"
    R"("multiaddrs":[],"created_at":"c","expires_at":"e"})";

// A null fingerprint counts as absent, but null records are a type error and missing ones a
// missing field. The version limit is 32 bits: 4294967296 is one above the largest value. With
// both type and version missing, the type is the one named.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogReading,
    ::testing::Values(
        CatalogReadCase{"null_fingerprint",
                        R"({"catalog_type":"t","catalog_version":1,"created_at":"c",)"
                        R"("source_peer_id":"s","source_fingerprint":null,"records":[]})",
                        ""},
        CatalogReadCase{"no_records",
                        R"({"catalog_type":"t","catalog_version":1,)"
                        R"("created_at":"c","source_peer_id":"s"})",
                        "missing field `records`"},
        CatalogReadCase{"null_records",
                        R"({"catalog_type":"t","catalog_version":1,)"
                        R"("created_at":"c","source_peer_id":"s","records":null})",
                        "invalid type: null"},
        CatalogReadCase{"type_and_version_missing",
                        R"({"created_at":"c","source_peer_id":"s","records":[]})",
                        "missing field `catalog_type`"},
        CatalogReadCase{"version_too_big",
                        R"({"catalog_type":"t","catalog_version":4294967296,"created_at":"c",)"
                        R"("source_peer_id":"s","records":[]})",
                        "invalid value"},
        CatalogReadCase{"third_record_broken",
                        R"({"catalog_type":"t","catalog_version":1,"created_at":"c",)"
                        R"("source_peer_id":"s","records":[)" +
                            kRecord + "," + kRecord + R"(,{"record_type":"x"}]})",
                        "missing field `record_version`"},
        CatalogReadCase{"positional", R"(["t",1,"c","s",null,[]])", ""}),
    [](const auto& row) { return row.param.name; });

TEST(CatalogSourceLabels, EveryKind) {
  using enum CatalogTrustSource;
  // Detail for the label: ignored for a file import, appended for peers and nodes, used alone for
  // an access bundle. Without it a plain word for the kind remains.
  const std::optional<std::string> x = "x";
  EXPECT_EQ(catalog_source_label(FileImport, x), "file_import");
  EXPECT_EQ(catalog_source_label(VerifiedContact, x), "peer:x");
  EXPECT_EQ(catalog_source_label(UnverifiedPeer, x), "peer:x");
  EXPECT_EQ(catalog_source_label(UnverifiedPeer, std::nullopt), "peer");
  EXPECT_EQ(catalog_source_label(BootstrapNode, x), "node:x");
  EXPECT_EQ(catalog_source_label(AccessBundle, x), "x");
  EXPECT_EQ(catalog_source_label(AccessBundle, std::nullopt), "access_bundle");
  EXPECT_EQ(catalog_source_label(LocalMdns, std::nullopt), "mdns");
  EXPECT_EQ(catalog_trust_label(VerifiedContact), "learned_from_verified_contact");
  EXPECT_EQ(catalog_trust_label(BootstrapNode), "learned_from_unverified_peer");
  EXPECT_EQ(catalog_trust_label(FileImport), "learned_from_unverified_peer");
  EXPECT_EQ(catalog_trust_label(LocalMdns), "local_mdns_learned");
}

// ---- the catalogue request and response on the wire ----

template <class R>
codec::CodecResult<R> read_cbor(const core::Bytes& bytes) {
  codec::CborReader reader(bytes);
  return R::deserialize_cbor(reader);
}

TEST(CatalogWire, ResponseMapSizeAndKeyOrder) {
  core::Bytes ok;
  BootstrapCatalogResponse::ok("r", "{}", "c").serialize_cbor(ok);
  // A CBOR map of up to 23 entries starts with A0 plus its count, so A5 means five members: the
  // unset reason is left out, not written as null.
  EXPECT_EQ(ok.front(), 0xA5);
  const std::string text(ok.begin(), ok.end());
  EXPECT_LT(text.find("status"), text.find("signed_catalog_json"));
  EXPECT_LT(text.find("signed_catalog_json"), text.find("created_at"));
  EXPECT_EQ(*read_cbor<BootstrapCatalogResponse>(ok), BootstrapCatalogResponse::ok("r", "{}", "c"));

  auto both = BootstrapCatalogResponse::ok("r", "{}", "c");
  both.reason = "why";
  core::Bytes both_bytes;
  both.serialize_cbor(both_bytes);
  EXPECT_EQ(both_bytes.front(), 0xA6);
}

// Hand-built maps: {"protocol_version":..,"request_id":..,"status":..,"reason":null,
// "created_at":..} and the same without status and created_at.
core::Bytes map_of(std::initializer_list<std::pair<std::string_view, core::Bytes>> entries) {
  // One head byte holds a count or text length up to 23; longer keys or values would need a longer
  // head than this helper writes. The longest key here, include_untrusted, has 17 bytes.
  core::Bytes out{static_cast<std::uint8_t>(0xA0 + entries.size())};
  for (const auto& [key, value] : entries) {
    out.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
core::Bytes text_item(std::string_view t) {
  core::Bytes out{static_cast<std::uint8_t>(0x60 + t.size())};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

TEST(CatalogWire, ResponseNullReasonAndMissingStatus) {
  // F6 is the CBOR null. Reading takes it as an absent reason, and writing then drops the member,
  // so five entries come in and four go out.
  auto parsed = read_cbor<BootstrapCatalogResponse>(map_of({{"protocol_version", text_item("v")},
                                                            {"request_id", text_item("r")},
                                                            {"status", text_item("rejected")},
                                                            {"reason", {0xF6}},
                                                            {"created_at", text_item("c")}}));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_FALSE(parsed->reason);
  core::Bytes again;
  parsed->serialize_cbor(again);
  EXPECT_EQ(again.front(), 0xA4);

  auto missing = read_cbor<BootstrapCatalogResponse>(
      map_of({{"protocol_version", text_item("v")}, {"request_id", text_item("r")}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `status`");
}

struct RequestCase {
  std::string name;
  core::Bytes max_records;
  core::Bytes include_untrusted;
  bool reads;
};

class CatalogRequestWire : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CatalogRequestWire, MemberForms) {
  const auto& c = GetParam();
  auto parsed =
      read_cbor<BootstrapCatalogRequest>(map_of({{"protocol_version", text_item("v")},
                                                 {"request_id", text_item("r")},
                                                 {"max_records", c.max_records},
                                                 {"include_untrusted", c.include_untrusted},
                                                 {"created_at", text_item("c")}}));
  EXPECT_EQ(parsed.has_value(), c.reads);
}

// Head 1A carries a 32-bit number and 1B a 64-bit one; the latter is refused even for 50, so the
// width of the head counts and not just the value. Byte 20 is minus one, F4 is false, and the
// integer 1 does not pass for true.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRequestWire,
    ::testing::Values(RequestCase{"max_u32", {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF4}, true},
                      RequestCase{
                          "eight_byte_head", {0x1B, 0, 0, 0, 0, 0, 0, 0, 50}, {0xF4}, false},
                      RequestCase{"negative", {0x20}, {0xF4}, false},
                      RequestCase{"flag_as_int", {0x18, 50}, {0x01}, false}),
    [](const auto& row) { return row.param.name; });

TEST(CatalogWire, OwnRequestRoundTrips) {
  auto request = BootstrapCatalogRequest::make("2026-06-01T00:00:00Z");
  EXPECT_EQ(request.max_records, 50u);
  EXPECT_FALSE(request.include_untrusted);
  core::Bytes bytes;
  request.serialize_cbor(bytes);
  EXPECT_EQ(bytes.front(), 0xA5);
  EXPECT_EQ(*read_cbor<BootstrapCatalogRequest>(bytes), request);
}

}  // namespace
}  // namespace halvo::records
