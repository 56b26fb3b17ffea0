/*
 * Turns WebRTC envelopes into length-prefixed data-channel messages and back. The member tables
 * describe each record to the JSON codec, and the encoder and decoder apply the same version check
 * and body limits to what they send and accept. For sending, encode_webrtc_frame_messages encodes
 * the envelope once, returns it whole if it fits the message budget, and otherwise cuts those
 * finished bytes into fragment envelopes that go through the same encoder. Nothing is kept between
 * calls except the function-local tables, which are built on first use.
 */
#include "records/webrtc_data_frame.h"

#include "core/base64.h"
#include "core/bytes.h"
#include "core/try.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

// The member names are the JSON keys and their order is the written order, so renaming or moving
// one changes what peers exchange. The static local is initialised once, even under concurrent
// first calls, so the returned reference stays valid.
const RecordTable<WebRtcFrameFragment>& WebRtcFrameFragment::codec_table() {
  static const RecordTable<WebRtcFrameFragment> table{
      "WebRtcFrameFragment",
      {field<&WebRtcFrameFragment::group_id, UuidMember>("group_id"),
       field<&WebRtcFrameFragment::fragment_index>("fragment_index"),
       field<&WebRtcFrameFragment::fragment_count>("fragment_count"),
       field<&WebRtcFrameFragment::total_len>("total_len"),
       field<&WebRtcFrameFragment::data_b64>("data_b64")}};
  return table;
}

std::string WebRtcFrameFragment::serialize() const {
  return codec::to_json(*this);
}

codec::CodecResult<WebRtcFrameFragment> WebRtcFrameFragment::deserialize_content(
    const codec::Value& value) {
  return codec::from_value<WebRtcFrameFragment>(value);
}

// Each of the six body tables has a single member, so the payload sits one level below the tag, as
// in {"kind":"direct_request","request":{...}}. The tag itself is not in the table: it comes from
// SumTraits<WebRtcDataFrame>.
const RecordTable<WebRtcDirectRequestFrame>& WebRtcDirectRequestFrame::codec_table() {
  static const RecordTable<WebRtcDirectRequestFrame> table{
      "DirectRequest",
      {field<&WebRtcDirectRequestFrame::request>("request")},
      "struct variant WebRtcDataFrame::DirectRequest"};
  return table;
}
const RecordTable<WebRtcDirectResponseFrame>& WebRtcDirectResponseFrame::codec_table() {
  static const RecordTable<WebRtcDirectResponseFrame> table{
      "DirectResponse",
      {field<&WebRtcDirectResponseFrame::response>("response")},
      "struct variant WebRtcDataFrame::DirectResponse"};
  return table;
}
const RecordTable<WebRtcFileChunkRequestFrame>& WebRtcFileChunkRequestFrame::codec_table() {
  static const RecordTable<WebRtcFileChunkRequestFrame> table{
      "FileChunkRequest",
      {field<&WebRtcFileChunkRequestFrame::request>("request")},
      "struct variant WebRtcDataFrame::FileChunkRequest"};
  return table;
}
const RecordTable<WebRtcFileChunkResponseFrame>& WebRtcFileChunkResponseFrame::codec_table() {
  static const RecordTable<WebRtcFileChunkResponseFrame> table{
      "FileChunkResponse",
      {field<&WebRtcFileChunkResponseFrame::response>("response")},
      "struct variant WebRtcDataFrame::FileChunkResponse"};
  return table;
}
const RecordTable<WebRtcFrameFragmentFrame>& WebRtcFrameFragmentFrame::codec_table() {
  static const RecordTable<WebRtcFrameFragmentFrame> table{
      "FrameFragment",
      {field<&WebRtcFrameFragmentFrame::fragment>("fragment")},
      "struct variant WebRtcDataFrame::FrameFragment"};
  return table;
}
const RecordTable<WebRtcCallSignalFrame>& WebRtcCallSignalFrame::codec_table() {
  static const RecordTable<WebRtcCallSignalFrame> table{
      "CallSignal",
      {field<&WebRtcCallSignalFrame::signal>("signal")},
      "struct variant WebRtcDataFrame::CallSignal"};
  return table;
}

const RecordTable<WebRtcDataEnvelope>& WebRtcDataEnvelope::codec_table() {
  static const RecordTable<WebRtcDataEnvelope> table{
      "WebRtcDataEnvelope",
      {field<&WebRtcDataEnvelope::frame_version>("frame_version"),
       field<&WebRtcDataEnvelope::session_id, UuidMember>("session_id"),
       field<&WebRtcDataEnvelope::frame_id, UuidMember>("frame_id"),
       field<&WebRtcDataEnvelope::body>("body")}};
  return table;
}

codec::CodecResult<WebRtcDataEnvelope> WebRtcDataEnvelope::deserialize(std::string_view text) {
  return codec::from_json<WebRtcDataEnvelope>(text);
}

std::string WebRtcDataEnvelope::serialize() const {
  return codec::to_json(*this);
}

namespace {

core::AppError frame_error(std::string_view text) {
  return core::AppError::internal(std::string(text));
}

// Visitor with one overload for each body kind. std::visit needs a match for every alternative, so
// a kind added to WebRtcDataFrame does not compile until it has a limit here.
struct BodyLimit {
  core::Result<void> operator()(const WebRtcDirectRequestFrame& f) const {
    const DirectRequest& r = f.request;
    // The sum counts the stored text bytes, not their JSON form. Keys, quotes and escapes come on
    // top and are bounded separately by kWebRtcFrameMaxJson, which leaves 5,120 bytes above this
    // limit.
    std::size_t n = r.envelope_json.size() + r.sender_display_name.size() +
                    r.sender_peer_id.size() + r.sender_public_key.size() +
                    r.sender_fingerprint.size();
    for (const auto& a : r.sender_listen_addresses) {
      n += a.size();
    }
    if (n > kWebRtcDirectRequestLimit) {
      return core::fail(frame_error(kDirectRequestTooLarge));
    }
    return {};
  }
  core::Result<void> operator()(const WebRtcDirectResponseFrame& f) const {
    const DirectResponse& r = f.response;
    // An absent reason adds nothing to the sum, while a present one counts in full.
    std::size_t n = r.message_id.size() + r.status.size() + (r.reason ? r.reason->size() : 0);
    if (n > kWebRtcDirectResponseLimit) {
      return core::fail(frame_error(kDirectResponseTooLarge));
    }
    return {};
  }
  core::Result<void> operator()(const WebRtcFileChunkRequestFrame& f) const {
    const FileChunkRequest& r = f.request;
    std::size_t n = r.message_id.size() + r.transfer_id.size() + r.nonce_b64.size() +
                    r.ciphertext_b64.size() + r.chunk_sha256_b64.size();
    if (n > kWebRtcFileChunkRequestLimit) {
      return core::fail(frame_error(kFileChunkRequestTooLarge));
    }
    return {};
  }
  core::Result<void> operator()(const WebRtcFileChunkResponseFrame& f) const {
    const FileChunkResponse& r = f.response;
    std::size_t n = r.message_id.size() + r.transfer_id.size() + r.status.size() +
                    (r.reason ? r.reason->size() : 0);
    if (n > kWebRtcFileChunkResponseLimit) {
      return core::fail(frame_error(kFileChunkResponseTooLarge));
    }
    return {};
  }
  core::Result<void> operator()(const WebRtcFrameFragmentFrame& f) const {
    const WebRtcFrameFragment& g = f.fragment;
    // Requiring index < count keeps the reassembler's slot lookup in range: a count of 3 admits
    // indexes 0 to 2. The base64 is only measured here; whether it decodes is found out by the
    // reassembler.
    bool ok = g.fragment_count >= kWebRtcFragmentMinCount &&
              g.fragment_count <= kWebRtcFragmentMaxCount && g.fragment_index < g.fragment_count &&
              g.total_len <= kWebRtcFrameMaxMessage && !g.data_b64.empty() &&
              g.data_b64.size() <= kWebRtcFragmentMaxBase64;
    if (!ok) {
      return core::fail(frame_error(kFragmentMalformed));
    }
    return {};
  }
  core::Result<void> operator()(const WebRtcCallSignalFrame& f) const {
    // A call signal is measured by its JSON text, so here keys and escapes do count towards the
    // limit.
    if (f.signal.to_json().size() > kWebRtcCallSignalLimit) {
      return core::fail(frame_error(kCallSignalFrameTooLarge));
    }
    return {};
  }
};

// Shifts rather than copies memory, so the byte order does not depend on the host: 300 (0x012C)
// becomes 00 00 01 2C.
void put_u32_be(core::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A frame whose envelope does not read: an internal error with the reader's text.
core::AppError internal_error(const codec::CodecError& error) {
  return core::AppError::internal(error.text());
}

}  // namespace

core::Result<void> validate_webrtc_frame_body(const WebRtcDataFrame& body) {
  return std::visit(BodyLimit{}, body);
}

core::Result<core::Bytes> encode_webrtc_data_envelope(const WebRtcDataEnvelope& envelope) {
  if (envelope.frame_version != kWebRtcFrameVersion) {
    return core::fail(frame_error(kFrameVersionUnsupported));
  }
  HALVO_TRY(validate_webrtc_frame_body(envelope.body));
  std::string json = envelope.serialize();
  // Checked after serialising because escaping can make the JSON longer than the texts the body
  // limit added up.
  if (json.size() > kWebRtcFrameMaxJson) {
    return core::fail(frame_error(kFrameTooLarge));
  }
  core::Bytes out;
  out.reserve(4 + json.size());
  // The cast loses nothing, since the size was just held to 1,053,696. The prefix counts the JSON
  // alone, not its own four bytes.
  put_u32_be(out, static_cast<std::uint32_t>(json.size()));
  core::append_text(out, json);
  return out;
}

core::Result<WebRtcDataEnvelope> decode_webrtc_data_envelope(core::ByteView message) {
  // Must come first: the prefix reads below need four bytes, and message.size() - 4 would wrap
  // round on a shorter message.
  if (message.size() < 4) {
    return core::fail(frame_error(kFrameTruncated));
  }
  if (message.size() > kWebRtcFrameMaxMessage) {
    return core::fail(frame_error(kFrameTooLarge));
  }
  // Each byte is widened to 32 unsigned bits before shifting; otherwise it would be promoted to
  // int and a high first byte would shift into the sign bit.
  std::uint32_t prefix = (std::uint32_t{message[0]} << 24) | (std::uint32_t{message[1]} << 16) |
                         (std::uint32_t{message[2]} << 8) | std::uint32_t{message[3]};
  // Equality refuses both a cut-off message and one with extra bytes: a 104-byte message must
  // carry the prefix 100.
  if (prefix != message.size() - 4) {
    return core::fail(frame_error(kFrameLengthMismatch));
  }
  HALVO_TRY_ASSIGN_MAP(auto envelope,
                       WebRtcDataEnvelope::deserialize(core::as_text(message.subspan(4))),
                       internal_error);
  // The version can be tested only once the JSON has been read, because it is a member of the
  // envelope and not part of the prefix.
  if (envelope.frame_version != kWebRtcFrameVersion) {
    return core::fail(frame_error(kFrameVersionUnsupported));
  }
  HALVO_TRY(validate_webrtc_frame_body(envelope.body));
  return envelope;
}

core::Result<std::vector<core::Bytes>> encode_webrtc_frame_messages(
    const WebRtcDataEnvelope& envelope) {
  HALVO_TRY_ASSIGN(auto whole, encode_webrtc_data_envelope(envelope));
  std::vector<core::Bytes> messages;
  // The budget applies to the encoded message with its prefix, so 61,440 bytes still go whole and
  // 61,441 are split.
  if (whole.size() <= kWebRtcFrameMessageBudget) {
    messages.push_back(std::move(whole));
    return messages;
  }
  // A fragment is not split again, because the reassembler refuses an envelope that turns out to
  // hold another fragment.
  if (std::holds_alternative<WebRtcFrameFragmentFrame>(envelope.body)) {
    return core::fail(frame_error(kFragmentOverBudget));
  }
  // Division rounded up: 100,000 bytes give 3 pieces, of 40,960, 40,960 and 18,080 bytes. The
  // largest message the encoder lets through, 1,053,700 bytes, gives 26.
  std::size_t pieces = (whole.size() + kWebRtcFragmentPieceBytes - 1) / kWebRtcFragmentPieceBytes;
  if (pieces < kWebRtcFragmentMinCount || pieces > kWebRtcFragmentMaxCount) {
    return core::fail(frame_error(kFrameTooLargeToFragment));
  }
  // One group id is shared by all the pieces and is what the reassembler gathers them by; each
  // piece's envelope gets its own frame id.
  core::Uuid group_id = core::Uuid::random_v4();
  messages.reserve(pieces);
  // A view into whole, which therefore must stay alive and unchanged until the loop ends.
  core::ByteView all(whole);
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t offset = i * kWebRtcFragmentPieceBytes;
    core::ByteView piece =
        all.subspan(offset, std::min(kWebRtcFragmentPieceBytes, all.size() - offset));
    WebRtcDataEnvelope part;
    part.frame_version = kWebRtcFrameVersion;
    // Pieces carry the original session id; the inner envelope holds it too, and the reassembler
    // compares that inner one with the channel's session.
    part.session_id = envelope.session_id;
    part.frame_id = core::Uuid::random_v4();
    // total_len is the length of the whole message including its prefix, since the pieces are cut
    // from the prefixed bytes and the receiver decodes the joined result as an ordinary message.
    part.body = WebRtcFrameFragmentFrame{WebRtcFrameFragment{
        group_id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(pieces),
        static_cast<std::uint32_t>(all.size()), core::base64_encode(piece)}};
    // A full piece takes 54,616 base64 characters, leaving 6,824 bytes of the budget for the
    // prefix and the other JSON members.
    HALVO_TRY_ASSIGN(auto encoded, encode_webrtc_data_envelope(part));
    messages.push_back(std::move(encoded));
  }
  return messages;
}

}  // namespace halvo::records
