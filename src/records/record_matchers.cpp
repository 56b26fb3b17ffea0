#include "records/record_matchers.h"

#include <span>

#include "records/call_signal.h"
#include "records/direct_message.h"
#include "records/file_chunk.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "records/read_receipt.h"
#include "records/webrtc_data_frame.h"
#include "records/webrtc_signal.h"

namespace halvo::records {

namespace {

template <class R>
std::size_t from_table(std::string_view key) noexcept {
  const auto& table = R::codec_table();
  int i = table.find(key);
  return i < 0 ? table.members().size() : static_cast<std::size_t>(i);
}

std::size_t from_names(std::span<const std::string_view> names, std::string_view key) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) {
      return i;
    }
  }
  return names.size();
}

}  // namespace

std::size_t mailbox_get_field_from_name(std::string_view key) noexcept {
  return from_table<MailboxGet>(key);
}
std::size_t mailbox_put_field_from_name(std::string_view key) noexcept {
  return from_table<MailboxPut>(key);
}
std::size_t mailbox_get_field_from_bytes(core::ByteView key) noexcept {
  return from_table<MailboxGet>(core::as_text(key));
}
std::size_t mailbox_put_field_from_bytes(core::ByteView key) noexcept {
  return from_table<MailboxPut>(core::as_text(key));
}
std::size_t file_chunk_request_field_from_name(std::string_view key) noexcept {
  return from_table<FileChunkRequest>(key);
}
std::size_t file_chunk_response_field_from_name(std::string_view key) noexcept {
  return from_table<FileChunkResponse>(key);
}
std::size_t read_receipt_request_field_from_name(std::string_view key) noexcept {
  return from_table<ReadReceiptRequest>(key);
}
std::size_t delivery_receipt_field_from_name(std::string_view key) noexcept {
  return from_table<MailboxDeliveryReceipt>(key);
}
std::size_t webrtc_frame_fragment_field_from_name(std::string_view key) noexcept {
  return from_table<WebRtcFrameFragment>(key);
}
std::size_t direct_request_field_from_name(std::string_view key) noexcept {
  return from_table<DirectRequest>(key);
}
std::size_t direct_response_field_from_name(std::string_view key) noexcept {
  return from_table<DirectResponse>(key);
}
std::size_t call_signal_field_from_name(std::string_view key) noexcept {
  return from_table<CallSignal>(key);
}
std::size_t webrtc_offer_field_from_name(std::string_view key) noexcept {
  return from_table<WebRtcSignalOffer>(key);
}
std::size_t webrtc_answer_field_from_name(std::string_view key) noexcept {
  return from_table<WebRtcSignalAnswer>(key);
}
std::size_t webrtc_ice_candidate_field_from_name(std::string_view key) noexcept {
  return from_table<WebRtcSignalIceCandidate>(key);
}
std::size_t webrtc_close_reject_field_from_name(std::string_view key) noexcept {
  return from_table<WebRtcSignalClose>(key);
}
std::size_t call_offer_field_from_name(std::string_view key) noexcept {
  return from_table<CallSignalOffer>(key);
}
std::size_t call_answer_field_from_name(std::string_view key) noexcept {
  return from_table<CallSignalAnswer>(key);
}
std::size_t call_ice_candidate_field_from_name(std::string_view key) noexcept {
  return from_table<CallSignalIceCandidate>(key);
}
std::size_t bootstrap_catalog_request_field_from_name(std::string_view key) noexcept {
  return from_names(kBootstrapCatalogRequestFields, key);
}
std::size_t bootstrap_catalog_response_field_from_name(std::string_view key) noexcept {
  return from_names(kBootstrapCatalogResponseFields, key);
}

codec::CodecResult<MailboxRequestKind> mailbox_request_kind_from_name(std::string_view tag) {
  constexpr std::array<std::string_view, 2> kNames{"put", "get"};
  std::size_t i = from_names(kNames, tag);
  if (i == kNames.size()) {
    return codec::codec_fail(codec::unknown_variant(tag, kNames));
  }
  return static_cast<MailboxRequestKind>(i);
}

codec::CodecResult<std::size_t> mailbox_payload_kind_from_name(std::string_view tag) {
  const auto& names = codec::SumTraits<MailboxMessagePayloadKind>::names;
  std::size_t i = from_names(names, tag);
  if (i == names.size()) {
    return codec::codec_fail(codec::unknown_variant(tag, names));
  }
  return i;
}

}  // namespace halvo::records
