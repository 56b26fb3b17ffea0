#include "records/record_matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace halvo::records {
namespace {

TEST(RecordMatchers, IndexesAndIgnore) {
  using Matcher = std::function<std::size_t(std::string_view)>;
  struct Row {
    const char* record;
    Matcher match;
    std::vector<std::string_view> names;  // in declaration order; ignore is names.size()
  };
  std::vector<Row> rows = {
      {"get",
       mailbox_get_field_from_name,
       {"protocol_version", "class", "requester_peer_id", "ack_item_ids", "created_at"}},
      {"put",
       mailbox_put_field_from_name,
       {"protocol_version", "class", "recipient_peer_id", "sender_peer_id", "signal_blob",
        "message_id", "transport_hints", "created_at", "expires_at"}},
      {"chunk request",
       file_chunk_request_field_from_name,
       {"protocol_version", "message_id", "transfer_id", "chunk_index", "chunk_count", "total_size",
        "nonce_b64", "ciphertext_b64", "chunk_sha256_b64", "created_at"}},
      {"chunk response",
       file_chunk_response_field_from_name,
       {"message_id", "transfer_id", "chunk_index", "status", "reason"}},
      {"read receipt",
       read_receipt_request_field_from_name,
       {"protocol_version", "message_ids", "reader_public_key", "reader_signature", "created_at"}},
      {"delivery receipt",
       delivery_receipt_field_from_name,
       {"protocol_version", "message_id", "status", "reason", "recipient_peer_id",
        "recipient_public_key", "received_at", "recipient_signature", "supports_transfer_control"}},
      {"fragment",
       webrtc_frame_fragment_field_from_name,
       {"group_id", "fragment_index", "fragment_count", "total_len", "data_b64"}},
      {"direct request",
       direct_request_field_from_name,
       {"protocol_version", "message_envelope_version", "crypto_suite_version", "message_id",
        "envelope_json", "sender_display_name", "sender_peer_id", "sender_public_key",
        "sender_fingerprint", "sender_listen_addresses", "created_at", "supports_transfer_control",
        "sender_device_descriptor"}},
      {"direct response",
       direct_response_field_from_name,
       {"message_id", "status", "reason", "supports_transfer_control"}},
      {"call signal",
       call_signal_field_from_name,
       {"sender_public_key", "sender_signature", "body"}},
      {"webrtc offer",
       webrtc_offer_field_from_name,
       {"session_id", "sdp", "dtls_fingerprint_sig", "protocol_version"}},
      {"webrtc answer",
       webrtc_answer_field_from_name,
       {"session_id", "sdp", "dtls_fingerprint_sig"}},
      {"webrtc ice",
       webrtc_ice_candidate_field_from_name,
       {"session_id", "candidate", "sdp_mid", "sdp_m_line_index"}},
      {"webrtc close and reject", webrtc_close_reject_field_from_name, {"session_id", "reason"}},
      {"call offer",
       call_offer_field_from_name,
       {"call_id", "sdp", "dtls_fingerprint_sig", "protocol_version"}},
      {"call answer", call_answer_field_from_name, {"call_id", "sdp", "dtls_fingerprint_sig"}},
      {"call ice",
       call_ice_candidate_field_from_name,
       {"call_id", "candidate", "sdp_mid", "sdp_m_line_index"}},
      {"catalogue request",
       bootstrap_catalog_request_field_from_name,
       {"protocol_version", "request_id", "max_records", "include_untrusted", "created_at"}},
      {"catalogue response",
       bootstrap_catalog_response_field_from_name,
       {"protocol_version", "request_id", "status", "reason", "signed_catalog_json", "created_at"}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      EXPECT_EQ(row.match(row.names[i]), i) << row.record << " " << row.names[i];
    }
    for (std::string_view other : {"", "Session_id", "message_id ", "kind", "note"}) {
      std::size_t got = row.match(other);
      bool is_member = std::find(row.names.begin(), row.names.end(), other) != row.names.end();
      if (!is_member) {
        EXPECT_EQ(got, row.names.size()) << row.record << " '" << other << "'";
      }
    }
  }
  EXPECT_EQ(mailbox_put_field_from_bytes(core::as_bytes("signal_blob")), 4u);
  EXPECT_EQ(mailbox_get_field_from_bytes(core::as_bytes("class")), 1u);
  EXPECT_EQ(mailbox_get_field_from_bytes(core::as_bytes("Class")), 5u);
}

TEST(RecordMatchers, VariantTags) {
  EXPECT_EQ(*mailbox_request_kind_from_name("put"), MailboxRequestKind::Put);
  EXPECT_EQ(*mailbox_request_kind_from_name("get"), MailboxRequestKind::Get);
  auto bad = mailbox_request_kind_from_name("Put");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown variant `Put`, expected `put` or `get`");
  EXPECT_EQ(*mailbox_payload_kind_from_name("missed_call"), 3u);
  auto payload = mailbox_payload_kind_from_name("missed-call");
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().message(),
            "unknown variant `missed-call`, expected one of `request`, `response`, "
            "`live_call_signal`, `missed_call`");
}

}  // namespace
}  // namespace halvo::records
