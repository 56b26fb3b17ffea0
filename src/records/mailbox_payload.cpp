#include "records/mailbox_payload.h"

#include "core/base64.h"
#include "core/time.h"
#include "core/try.h"
#include "records/mailbox_request.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::RecordTable;

const RecordTable<MailboxDeliveryReceipt>& MailboxDeliveryReceipt::codec_table() {
  static const RecordTable<MailboxDeliveryReceipt> table{
      "MailboxDeliveryReceipt",
      {field<&MailboxDeliveryReceipt::protocol_version>("protocol_version"),
       field<&MailboxDeliveryReceipt::message_id>("message_id"),
       field<&MailboxDeliveryReceipt::status>("status"),
       field<&MailboxDeliveryReceipt::reason>("reason"),
       field<&MailboxDeliveryReceipt::recipient_peer_id>("recipient_peer_id"),
       field<&MailboxDeliveryReceipt::recipient_public_key>("recipient_public_key"),
       field<&MailboxDeliveryReceipt::received_at>("received_at"),
       field<&MailboxDeliveryReceipt::recipient_signature>("recipient_signature"),
       field<&MailboxDeliveryReceipt::supports_transfer_control>("supports_transfer_control",
                                                                 kDefault)}};
  return table;
}

const RecordTable<MailboxLiveCallSignal>& MailboxLiveCallSignal::codec_table() {
  static const RecordTable<MailboxLiveCallSignal> table{
      "LiveCallSignal",
      {field<&MailboxLiveCallSignal::signal>("signal"),
       field<&MailboxLiveCallSignal::created_at>("created_at"),
       field<&MailboxLiveCallSignal::expires_at>("expires_at")},
      "struct variant MailboxMessagePayload::LiveCallSignal"};
  return table;
}

MailboxLiveCallSignal make_live_call_signal(CallSignal signal,
                                            std::chrono::system_clock::time_point now) {
  return MailboxLiveCallSignal{
      std::move(signal), core::format_rfc3339(now),
      core::format_rfc3339(now + std::chrono::seconds(kLiveCallSignalLifetimeSeconds))};
}

bool live_call_signal_is_fresh(const MailboxLiveCallSignal& payload,
                               std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  auto created = core::parse_rfc3339(payload.created_at);
  auto expires = core::parse_rfc3339(payload.expires_at);
  return created && expires && *created <= now + seconds(10) && *expires > now &&
         *expires <= *created + seconds(40);
}

void MailboxMessagePayload::serialize_json(std::string& out) const {
  codec::JsonWriter w(out);
  codec::Codec<MailboxMessagePayloadKind>::write_json(w, value);
}

std::string MailboxMessagePayload::to_json() const {
  std::string out;
  serialize_json(out);
  return out;
}

codec::CodecResult<MailboxMessagePayload> MailboxMessagePayload::deserialize_content(
    std::string_view text) {
  HALVO_TRY_ASSIGN(auto v, codec::from_json<MailboxMessagePayloadKind>(text));
  return MailboxMessagePayload{std::move(v)};
}

core::Result<core::Bytes> mailbox_delivery_receipt_signing_payload(
    std::string_view protocol_version, std::string_view message_id, std::string_view status,
    std::optional<std::string_view> reason, std::string_view recipient_peer_id,
    std::string_view recipient_public_key, std::string_view received_at) {
  const std::string_view members[] = {protocol_version,    message_id,        status,
                                      reason.value_or(""), recipient_peer_id, recipient_public_key,
                                      received_at};
  std::size_t size = kDeliveryReceiptDomain.size();
  for (std::string_view m : members) {
    if (m.find('\0') != std::string_view::npos) {
      return core::fail(core::AppError::internal("receipt member holds a zero byte"));
    }
    size += 1 + m.size();
  }
  core::Bytes out;
  out.reserve(size);
  out.insert(out.end(), kDeliveryReceiptDomain.begin(), kDeliveryReceiptDomain.end());
  for (std::string_view m : members) {
    out.push_back(0);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

namespace {

core::Result<core::Bytes> receipt_payload(const MailboxDeliveryReceipt& r) {
  std::optional<std::string_view> reason;
  if (r.reason) {
    reason = *r.reason;
  }
  return mailbox_delivery_receipt_signing_payload(r.protocol_version, r.message_id, r.status,
                                                  reason, r.recipient_peer_id,
                                                  r.recipient_public_key, r.received_at);
}

}  // namespace

core::Result<MailboxDeliveryReceipt> build_mailbox_delivery_receipt(
    const DirectResponse& response, std::string_view own_peer_id,
    std::string_view own_public_key_text, const crypto::Ed25519KeyPair& identity,
    std::string received_at) {
  MailboxDeliveryReceipt r;
  r.protocol_version = std::string(kMailboxProtocolVersion);
  r.message_id = response.message_id;
  r.status = response.status;
  r.reason = response.reason;
  r.recipient_peer_id = std::string(own_peer_id);
  r.recipient_public_key = std::string(own_public_key_text);
  r.received_at = std::move(received_at);
  r.supports_transfer_control = true;
  HALVO_TRY_ASSIGN(auto payload, receipt_payload(r));
  r.recipient_signature = crypto::sign_text_ed25519(identity, payload);
  return r;
}

core::Result<void> verify_mailbox_delivery_receipt_signature(
    const MailboxDeliveryReceipt& receipt) {
  auto payload = receipt_payload(receipt);
  auto key = core::base64_decode(receipt.recipient_public_key);
  auto signature = core::base64_decode(receipt.recipient_signature);
  if (!payload || !key || !signature ||
      !crypto::verify_ed25519_signature(*key, *payload, *signature)) {
    return core::fail(core::AppError(core::AppErrorKind::InvalidSignature));
  }
  return {};
}

}  // namespace halvo::records
