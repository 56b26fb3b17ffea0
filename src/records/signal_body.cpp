#include "records/signal_body.h"

#include <string>

#include "core/try.h"

namespace halvo::records {

std::string_view reason_name(SignalCloseReason reason) noexcept {
  return codec::EnumNames<SignalCloseReason>::names[static_cast<std::size_t>(reason)];
}
std::string_view reason_name(WebRtcRejectReason reason) noexcept {
  return codec::EnumNames<WebRtcRejectReason>::names[static_cast<std::size_t>(reason)];
}
std::string_view reason_name(CallRejectReason reason) noexcept {
  return codec::EnumNames<CallRejectReason>::names[static_cast<std::size_t>(reason)];
}

namespace {

codec::CodecResult<void> take_uuid(std::expected<core::Uuid, std::string> parsed, core::Uuid& out) {
  if (!parsed) {
    return codec::codec_fail(codec::CodecErrorKind::Message,
                             "UUID parsing failed: " + parsed.error());
  }
  out = *parsed;
  return {};
}

}  // namespace

codec::CodecResult<void> UuidMember::read_value(const codec::Value& v, core::Uuid& out) {
  if (v.is_text()) {
    return take_uuid(core::parse_uuid(v.as_text()), out);
  }
  if (v.is_bytes()) {
    return take_uuid(core::uuid_from_bytes(v.as_bytes()), out);
  }
  return codec::codec_fail(codec::invalid_type(codec::unexpected_of(v), expecting));
}

codec::CodecResult<void> UuidMember::read_cbor(codec::CborReader& r, core::Uuid& out) {
  HALVO_TRY_ASSIGN(auto head, r.peek_head(expecting.data()));
  if (head.major == codec::cbor::kText) {
    std::string scratch;
    HALVO_TRY_ASSIGN(auto text, r.read_text(scratch));
    return take_uuid(core::parse_uuid(text), out);
  }
  if (head.major == codec::cbor::kBytes) {
    core::Bytes bytes;
    HALVO_TRY(r.read_bytes(bytes));
    return take_uuid(core::uuid_from_bytes(bytes), out);
  }
  return codec::codec_fail(r.type_mismatch(head.initial, expecting.data()));
}

codec::CodecResult<void> UuidMember::read_json(codec::JsonReader& r, core::Uuid& out) {
  if (r.peek() != '"') {
    return codec::codec_fail(r.invalid_type_here(expecting));
  }
  HALVO_TRY_ASSIGN(auto text, r.read_string(expecting));
  HALVO_TRY_MAP(take_uuid(core::parse_uuid(text), out), codec::positioned_at(r));
  return {};
}

}  // namespace halvo::records
