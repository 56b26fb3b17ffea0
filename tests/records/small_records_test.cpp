#include "records/small_records.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace halvo::records {
namespace {

TEST(SmallRecords, QueuedExpiresAtMember) {
  core::Bytes out;
  put_queued_expires_at_member(out, "2026-01-01T00:00:00Z");
  EXPECT_EQ(core::hex_encode(out), "6a" + core::hex_encode(core::as_bytes("expires_at")) + "74" +
                                       core::hex_encode(core::as_bytes("2026-01-01T00:00:00Z")));
  out.clear();
  std::string long_text(30, 'x');
  put_queued_expires_at_member(out, long_text);
  EXPECT_EQ(out[11], 0x78);  // 30 characters need a one-byte length
  EXPECT_EQ(out[12], 30);
}

TEST(SmallRecords, BridgeDeliveryErrorNames) {
  struct Row {
    BridgeDeliveryError e;
    const char* debug;
    const char* wire;
  };
  std::vector<Row> rows = {
      {BridgeDeliveryError::TargetNotRegistered, "TargetNotRegistered", "target_not_registered"},
      {BridgeDeliveryError::TargetDisconnected, "TargetDisconnected", "target_disconnected"},
      {BridgeDeliveryError::FederationUnavailable, "FederationUnavailable",
       "federation_unavailable"},
      {BridgeDeliveryError::Backpressure, "Backpressure", "backpressure"},
      {BridgeDeliveryError::Timeout, "Timeout", "timeout"},
      {BridgeDeliveryError::SecurityRejected, "SecurityRejected", "security_rejected"},
      {BridgeDeliveryError::UnsupportedProtocol, "UnsupportedProtocol", "unsupported_protocol"},
      {BridgeDeliveryError::LanRouteActive, "LanRouteActive", "lan_route_active"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bridge_delivery_error_debug_name(row.e), row.debug);
    EXPECT_EQ(bridge_delivery_error_wire_text(row.e), row.wire);
    EXPECT_EQ(bridge_delivery_error_from_wire_text(row.wire), row.e);
  }
  EXPECT_FALSE(bridge_delivery_error_from_wire_text("Timeout").has_value());
}

TEST(SmallRecords, BackupFileLayout) {
  BackupFile file;
  file.metadata.insert("version", 1);
  file.metadata.insert("kdf", "argon2id");
  file.metadata.insert("empty", codec::Value::map());
  file.metadata.insert("list", codec::Value::sequence());
  file.salt = "c2FsdA==";
  file.nonce = "bm9uY2U=";
  file.ciphertext = "Y2lwaGVy";
  auto json = write_backup_file_json(file);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\n"
            "  \"metadata\": {\n"
            "    \"version\": 1,\n"
            "    \"kdf\": \"argon2id\",\n"
            "    \"empty\": {},\n"
            "    \"list\": []\n"
            "  },\n"
            "  \"salt\": \"c2FsdA==\",\n"
            "  \"nonce\": \"bm9uY2U=\",\n"
            "  \"ciphertext\": \"Y2lwaGVy\"\n"
            "}");
}

}  // namespace
}  // namespace halvo::records
