#include "records/catalog_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_keys.h"
#include "records/bootstrap_catalog.h"

namespace halvo::records {
namespace {

using testing::identity_of;
using testing::kNow;
using testing::peer_of;
using testing::protobuf_key_text;
using testing::valid_record;
using enum BootstrapRecordRejection;

const crypto::Ed25519KeyPair& node_key() {
  static const auto key = identity_of(7);
  return key;
}
const crypto::Ed25519KeyPair& other_key() {
  static const auto key = identity_of(8);
  return key;
}

void sign_with(BootstrapNodeRecord& r, const crypto::Ed25519KeyPair& key) {
  r.public_key = protobuf_key_text(key);
  r.signature = core::base64_encode(key.sign(bootstrap_node_record_signing_bytes(r)));
}

struct CheckCase {
  std::string name;
  std::function<void(BootstrapNodeRecord&)> change;
  std::optional<BootstrapRecordRejection> expected;  // nullopt: passes
};

class RecordValidation : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RecordValidation, FirstFailingCheckIsTheResult) {
  auto record = valid_record(peer_of(node_key()));
  GetParam().change(record);
  auto result = validate_bootstrap_node_record(record, kNow);
  if (!GetParam().expected) {
    ASSERT_TRUE(result) << rejection_text(result.error());
    EXPECT_EQ(result->to_string(), record.peer_id);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(rejection_text(result.error()), rejection_text(*GetParam().expected));
  }
}

std::string addr_of(const std::string& peer, int port) {
  return "/ip4/192.0.2.7/tcp/" + std::to_string(port) + "/p2p/" + peer;
}
PassportReferenceV2 good_passport() {
  return {"external_json", "https://nodes.example/p.json", std::string(64, 'A'), 300,
          "2026-06-15T00:00:00Z"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordValidation,
    ::testing::Values(
        CheckCase{"valid", [](auto&) {}, std::nullopt},
        CheckCase{"wrong_type", [](auto& r) { r.record_type = "Halvo_bootstrap_node"; },
                  WrongRecordType},
        CheckCase{"version_3", [](auto& r) { r.record_version = 3; }, UnsupportedRecordVersion},
        CheckCase{"v2_without_passport_before_peer",
                  [](auto& r) {
                    r.record_version = 2;
                    r.peer_id = "junk";
                  },
                  InvalidPassportReference},
        CheckCase{"v1_with_passport", [](auto& r) { r.passport_reference = good_passport(); },
                  InvalidPassportReference},
        CheckCase{"v2_with_passport",
                  [](auto& r) {
                    r.record_version = 2;
                    r.passport_reference = good_passport();
                  },
                  std::nullopt},
        CheckCase{"passport_ttl_low",
                  [](auto& r) {
                    r.record_version = 2;
                    r.passport_reference = good_passport();
                    r.passport_reference->cache_ttl_seconds = 299;
                  },
                  InvalidPassportReference},
        CheckCase{"passport_after_record",
                  [](auto& r) {
                    r.record_version = 2;
                    r.passport_reference = good_passport();
                    r.passport_reference->expires_at = "2026-07-02T00:00:00Z";
                  },
                  InvalidPassportReference},
        CheckCase{"passport_http",
                  [](auto& r) {
                    r.record_version = 2;
                    r.passport_reference = good_passport();
                    r.passport_reference->url = "http://nodes.example/p";
                  },
                  InvalidPassportReference},
        CheckCase{"empty_peer", [](auto& r) { r.peer_id.clear(); }, MissingPeerId},
        CheckCase{"bad_peer", [](auto& r) { r.peer_id = "12D3KooWnot"; }, InvalidPeerId},
        CheckCase{"no_addrs_before_later_faults",
                  [](auto& r) {
                    r.multiaddrs.clear();
                    r.expires_at = "never";
                  },
                  EmptyMultiaddrs},
        CheckCase{"eight_addrs",
                  [](auto& r) {
                    for (int i = 1; i < 8; ++i)
                      r.multiaddrs.push_back(addr_of(r.peer_id, i));
                  },
                  std::nullopt},
        CheckCase{"nine_addrs",
                  [](auto& r) {
                    for (int i = 1; i < 9; ++i)
                      r.multiaddrs.push_back(addr_of(r.peer_id, i));
                  },
                  TooManyMultiaddrs},
        CheckCase{"five_turn_endpoints",
                  [](auto& r) {
                    r.turn_endpoints.assign(5, TurnEndpoint{{}, std::nullopt});
                  },
                  TooManyTurnEndpoints},
        CheckCase{"seventeen_capabilities", [](auto& r) { r.capabilities.assign(17, "relay"); },
                  TooManyCapabilities},
        CheckCase{"upper_capability", [](auto& r) { r.capabilities = {"Relay"}; },
                  InvalidCapability},
        CheckCase{"long_capability", [](auto& r) { r.capabilities = {std::string(65, 'a')}; },
                  InvalidCapability},
        CheckCase{"unparsable_addr", [](auto& r) { r.multiaddrs = {"/ip4/nope"}; },
                  InvalidMultiaddr},
        CheckCase{"addr_without_p2p", [](auto& r) { r.multiaddrs = {"/ip4/192.0.2.7/tcp/1"}; },
                  InvalidMultiaddr},
        CheckCase{"addr_of_other_peer",
                  [](auto& r) { r.multiaddrs = {addr_of(peer_of(other_key()), 1)}; },
                  PeerIdMismatch},
        CheckCase{"relayed_addr_last_component_counts",
                  [](auto& r) {
                    r.multiaddrs = {"/ip4/192.0.2.9/tcp/1/p2p/" + peer_of(other_key()) +
                                    "/p2p-circuit/p2p/" + r.peer_id};
                  },
                  std::nullopt},
        CheckCase{"turn_upper_scheme",
                  [](auto& r) {
                    r.turn_endpoints = {{{"TURN:turn.example:3478?transport=udp"}, 1}};
                  },
                  std::nullopt},
        CheckCase{"turn_without_transport",
                  [](auto& r) {
                    r.turn_endpoints = {{{"turn:turn.example:3478"}, 1}};
                  },
                  InvalidTurnUrl},
        CheckCase{"turn_too_long",
                  [](auto& r) {
                    std::string url = "turn:x?transport=udp";
                    url += std::string(257 - url.size(), 'a');
                    r.turn_endpoints = {{{url}, 1}};
                  },
                  InvalidTurnUrl},
        CheckCase{"turn_no_urls",
                  [](auto& r) {
                    r.turn_endpoints = {{{}, 1}};
                  },
                  InvalidTurnUrl},
        CheckCase{"bad_expiry", [](auto& r) { r.expires_at = "July"; }, InvalidExpiresAt},
        CheckCase{"expires_now", [](auto& r) { r.expires_at = "2026-06-01T00:00:00Z"; },
                  std::nullopt},
        CheckCase{"expired_second_ago", [](auto& r) { r.expires_at = "2026-05-31T23:59:59Z"; },
                  Expired},
        CheckCase{"signed", [](auto& r) { sign_with(r, node_key()); }, std::nullopt},
        CheckCase{"signed_then_tampered",
                  [](auto& r) {
                    sign_with(r, node_key());
                    r.multiaddrs.push_back(addr_of(r.peer_id, 9));
                  },
                  InvalidSignature},
        CheckCase{"signed_by_other_key", [](auto& r) { sign_with(r, other_key()); },
                  InvalidSignature},
        CheckCase{"signature_not_base64",
                  [](auto& r) {
                    sign_with(r, node_key());
                    r.signature = "!!";
                  },
                  InvalidSignature},
        CheckCase{"key_without_signature",
                  [](auto& r) { r.public_key = protobuf_key_text(node_key()); }, std::nullopt},
        CheckCase{"signature_without_key_is_unchecked", [](auto& r) { r.signature = "AAAA"; },
                  std::nullopt},
        CheckCase{"unsigned_covered_field_change_is_fine",
                  [](auto& r) {
                    sign_with(r, node_key());
                    r.node_name = "renamed";  // the name is not covered
                  },
                  std::nullopt}),
    [](const auto& row) { return row.param.name; });

// ---- the catalogue's header and sender ----

struct CatalogCase {
  std::string name;
  std::function<void(SignedCatalog&)> change;
  std::optional<core::AppErrorKind> expected;
};

class CatalogVerification : public ::testing::TestWithParam<CatalogCase> {};

SignedCatalog signed_sample() {
  BootstrapCatalog catalog{"halvo_bootstrap_catalog",
                           1,
                           "2026-06-01T00:00:00Z",
                           peer_of(node_key()),
                           std::nullopt,
                           {valid_record(peer_of(other_key()))}};
  return sign_bootstrap_catalog(std::move(catalog), node_key());
}

TEST_P(CatalogVerification, RefusesWithTheRightError) {
  auto sample = signed_sample();
  GetParam().change(sample);
  auto result = verify_signed_catalog(sample);
  if (!GetParam().expected) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogVerification,
    ::testing::Values(
        CatalogCase{"signed", [](auto&) {}, std::nullopt},
        CatalogCase{"type_case",
                    [](auto& c) { c.catalog.catalog_type = "Halvo_bootstrap_catalog"; },
                    core::AppErrorKind::InvalidBootstrapCatalog},
        CatalogCase{"version_2", [](auto& c) { c.catalog.catalog_version = 2; },
                    core::AppErrorKind::InvalidBootstrapCatalog},
        CatalogCase{"tampered_record",
                    [](auto& c) { c.catalog.records[0].expires_at = "2026-08-01T00:00:00Z"; },
                    core::AppErrorKind::InvalidSignature},
        CatalogCase{"tampered_time", [](auto& c) { c.catalog.created_at = "2026-06-02T00:00:00Z"; },
                    core::AppErrorKind::InvalidSignature},
        CatalogCase{"fingerprint_not_covered",
                    [](auto& c) { c.catalog.source_fingerprint = "anything"; }, std::nullopt},
        CatalogCase{"source_is_other_peer",
                    [](auto& c) {
                      c.catalog.source_peer_id = peer_of(other_key());
                      c = sign_bootstrap_catalog(std::move(c.catalog), node_key());
                    },
                    core::AppErrorKind::InvalidSignature},
        CatalogCase{"key_of_other_node",
                    [](auto& c) { c.sender_public_key = protobuf_key_text(other_key()); },
                    core::AppErrorKind::InvalidSignature},
        CatalogCase{"signature_without_key", [](auto& c) { c.sender_public_key.reset(); },
                    std::nullopt},
        CatalogCase{"key_not_base64", [](auto& c) { c.sender_public_key = "%%"; },
                    core::AppErrorKind::InvalidSignature}),
    [](const auto& row) { return row.param.name; });

TEST(CatalogSigning, SignatureWithoutKeyCountsAsUnsigned) {
  auto sample = signed_sample();
  EXPECT_TRUE(sample.is_signed());
  sample.sender_public_key.reset();
  EXPECT_FALSE(sample.is_signed());
}

TEST(CatalogSigning, DeterministicAndSurvivesTheFileForm) {
  const auto a = signed_sample();
  const auto b = signed_sample();
  EXPECT_EQ(a.sender_signature, b.sender_signature);
  auto back = SignedCatalog::deserialize(a.serialize_pretty());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
  EXPECT_TRUE(verify_signed_catalog(*back));
}

}  // namespace
}  // namespace halvo::records
