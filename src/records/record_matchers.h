// Member and variant matchers of the wire records: a key text (or the bytes of a byte-string
// key) in, the member's index in declaration order out, or the record's "ignore" index (the
// member count) for any other key. Comparison is exact and case-sensitive. The matchers of
// records with a member table read the table itself, so they cannot drift from the readers.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "codec/error.h"
#include "core/bytes.h"

namespace halvo::records {

[[nodiscard]] std::size_t mailbox_get_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t mailbox_put_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t mailbox_get_field_from_bytes(core::ByteView key) noexcept;
[[nodiscard]] std::size_t mailbox_put_field_from_bytes(core::ByteView key) noexcept;
[[nodiscard]] std::size_t file_chunk_request_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t file_chunk_response_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t read_receipt_request_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t delivery_receipt_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t webrtc_frame_fragment_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t direct_request_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t direct_response_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t call_signal_field_from_name(std::string_view key) noexcept;

// Signal bodies: one matcher per member list. Close and Reject of the WebRTC signal share one.
[[nodiscard]] std::size_t webrtc_offer_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t webrtc_answer_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t webrtc_ice_candidate_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t webrtc_close_reject_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t call_offer_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t call_answer_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t call_ice_candidate_field_from_name(std::string_view key) noexcept;

// The bootstrap catalogue request and response tables (their records are read from CBOR with
// text keys; any other name is skipped).
inline constexpr std::array<std::string_view, 5> kBootstrapCatalogRequestFields{
    "protocol_version", "request_id", "max_records", "include_untrusted", "created_at"};
inline constexpr std::array<std::string_view, 6> kBootstrapCatalogResponseFields{
    "protocol_version", "request_id", "status", "reason", "signed_catalog_json", "created_at"};
[[nodiscard]] std::size_t bootstrap_catalog_request_field_from_name(std::string_view key) noexcept;
[[nodiscard]] std::size_t bootstrap_catalog_response_field_from_name(std::string_view key) noexcept;

// Variant tags: the index of the variant, or the unknown-variant error listing the names.
enum class MailboxRequestKind : std::uint8_t { Put, Get };
[[nodiscard]] codec::CodecResult<MailboxRequestKind> mailbox_request_kind_from_name(
    std::string_view tag);
[[nodiscard]] codec::CodecResult<std::size_t> mailbox_payload_kind_from_name(std::string_view tag);

}  // namespace halvo::records
