// MailboxMessagePayload: the JSON document a node deposits in a recipient's store-and-forward
// mailbox (the signal_blob of an item of class message), and the signed delivery receipt that
// travels back in it.
//
// Kinds, tagged by "kind" with the members beside it: "request" (a DirectRequest), "response"
// (a MailboxDeliveryReceipt), "live_call_signal" (a CallSignal with its creation and expiry
// times) and "missed_call" (the members of a CallSignal). The writer puts "kind" first; the
// reader takes the whole text (only whitespace after it), buffers it and reads the kind's members
// from the buffer. No value is checked by reading.
//
// Receipt signature: "halvo-mailbox-delivery-receipt/1", then for each of protocol_version,
// message_id, status, reason (empty when none), recipient_peer_id, recipient_public_key and
// received_at a zero byte and the member's UTF-8 bytes as they stand. Because the zero byte is
// the only separator, a member that itself holds a zero byte could move the boundaries between
// members; such members are refused both when signing and when checking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/tagged.h"
#include "core/app_error.h"
#include "crypto/signature.h"
#include "records/call_signal.h"
#include "records/direct_message.h"

namespace halvo::records {

inline constexpr std::string_view kDeliveryReceiptDomain = "halvo-mailbox-delivery-receipt/1";
// A live call signal is written to expire this long after it was made.
inline constexpr int kLiveCallSignalLifetimeSeconds = 30;

struct MailboxDeliveryReceipt {
  std::string protocol_version;
  std::string message_id;
  std::string status;
  std::optional<std::string> reason;  // written as null when none
  std::string recipient_peer_id;
  std::string recipient_public_key;
  std::string received_at;
  std::string recipient_signature;
  bool supports_transfer_control = false;

  static const codec::RecordTable<MailboxDeliveryReceipt>& codec_table();
  friend bool operator==(const MailboxDeliveryReceipt&, const MailboxDeliveryReceipt&) = default;
};

struct MailboxLiveCallSignal {
  CallSignal signal;
  std::string created_at;
  std::string expires_at;

  static const codec::RecordTable<MailboxLiveCallSignal>& codec_table();
  friend bool operator==(const MailboxLiveCallSignal&, const MailboxLiveCallSignal&) = default;
};

// A live call signal payload made at `now`: created_at = now, expires_at = now + 30 s.
[[nodiscard]] MailboxLiveCallSignal make_live_call_signal(
    CallSignal signal, std::chrono::system_clock::time_point now);

// The draining side's freshness rule: both times parse as RFC 3339, created_at is no later than
// now + 10 s, expires_at is after now and no later than created_at + 40 s.
[[nodiscard]] bool live_call_signal_is_fresh(const MailboxLiveCallSignal& payload,
                                             std::chrono::system_clock::time_point now);

// "request", "response", "live_call_signal", "missed_call".
using MailboxMessagePayloadKind =
    std::variant<DirectRequest, MailboxDeliveryReceipt, MailboxLiveCallSignal, CallSignal>;

struct MailboxMessagePayload {
  MailboxMessagePayloadKind value;

  // Appends the compact JSON text.
  void serialize_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static codec::CodecResult<MailboxMessagePayload> deserialize_content(
      std::string_view text);

  friend bool operator==(const MailboxMessagePayload&, const MailboxMessagePayload&) = default;
};

// The bytes a receipt's signature covers. Fails with Internal "receipt member holds a zero byte"
// when any of the seven members contains a zero byte.
[[nodiscard]] core::Result<core::Bytes> mailbox_delivery_receipt_signing_payload(
    std::string_view protocol_version, std::string_view message_id, std::string_view status,
    std::optional<std::string_view> reason, std::string_view recipient_peer_id,
    std::string_view recipient_public_key, std::string_view received_at);

// The receipt for a stored message: protocol "/halvo/mailbox/2.0.0", message_id, status and
// reason from `response`, the recipient's own peer id and public key text, `received_at`, the
// signature by `identity`, and transfer control supported.
[[nodiscard]] core::Result<MailboxDeliveryReceipt> build_mailbox_delivery_receipt(
    const DirectResponse& response, std::string_view own_peer_id,
    std::string_view own_public_key_text, const crypto::Ed25519KeyPair& identity,
    std::string received_at);

// Checks recipient_signature with recipient_public_key over the signing payload. Undecodable
// texts, a member with a zero byte and a failed check are all InvalidSignature.
[[nodiscard]] core::Result<void> verify_mailbox_delivery_receipt_signature(
    const MailboxDeliveryReceipt& receipt);

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::MailboxMessagePayloadKind> {
  static constexpr std::string_view type_name = "MailboxMessagePayload";
  static constexpr std::array<std::string_view, 4> names{"request", "response", "live_call_signal",
                                                         "missed_call"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
