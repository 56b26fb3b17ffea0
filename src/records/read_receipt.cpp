/*
 * Builds, encodes and checks the signed notice that messages were read, and builds the answers to
 * it. A sender calls build_read_receipt_request; a receiver decodes the request, runs
 * read_receipt_precheck and then read_receipt_signature_check. Signer and checker both get the
 * signed bytes from read_receipt_signing_bytes, so a change of layout there reaches both at once.
 * The checks return a reason text in the form ReadReceiptResponse::rejected takes.
 */
#include "records/read_receipt.h"

#include <algorithm>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/time.h"
#include "core/try.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::kOmit;
using codec::RecordTable;

// A function-local static: built on the first call, with thread-safe initialization, and the
// returned reference stays valid from then on.
const RecordTable<ReadReceiptRequest>& ReadReceiptRequest::codec_table() {
  static const RecordTable<ReadReceiptRequest> table{
      "ReadReceiptRequest",
      {field<&ReadReceiptRequest::protocol_version>("protocol_version"),
       field<&ReadReceiptRequest::message_ids>("message_ids"),
       field<&ReadReceiptRequest::reader_public_key>("reader_public_key"),
       field<&ReadReceiptRequest::reader_signature>("reader_signature"),
       field<&ReadReceiptRequest::created_at>("created_at")}};
  return table;
}

void ReadReceiptRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<ReadReceiptRequest> ReadReceiptRequest::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<ReadReceiptRequest>(reader);
}

const RecordTable<ReadReceiptResponse>& ReadReceiptResponse::codec_table() {
  static const RecordTable<ReadReceiptResponse> table{
      "ReadReceiptResponse",
      {field<&ReadReceiptResponse::message_ids>("message_ids"),
       field<&ReadReceiptResponse::status>("status"),
       field<&ReadReceiptResponse::reason>("reason", kOmit)}};
  return table;
}

ReadReceiptResponse ReadReceiptResponse::ack(std::vector<std::string> message_ids) {
  return ReadReceiptResponse{std::move(message_ids), std::string(kReadReceiptAck), std::nullopt};
}
// The id list of a rejection is empty, so the answer does not repeat which messages it refers to.
ReadReceiptResponse ReadReceiptResponse::rejected(std::string_view reason) {
  return ReadReceiptResponse{{}, std::string(kReadReceiptRejected), std::string(reason)};
}
// Takes over a reason built at run time and spares the copy that rejected makes.
ReadReceiptResponse ReadReceiptResponse::rejected_owned(std::string reason) {
  return ReadReceiptResponse{{}, std::string(kReadReceiptRejected), std::move(reason)};
}

void ReadReceiptResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<ReadReceiptResponse> ReadReceiptResponse::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<ReadReceiptResponse>(reader);
}

core::Result<core::Bytes> read_receipt_signing_bytes(std::span<const std::string> message_ids,
                                                     std::string_view reader_public_key,
                                                     std::string_view created_at) {
  auto has_zero = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  // Tested before anything is written, so a refused member leaves no partial layout behind.
  if (has_zero(reader_public_key) || has_zero(created_at) ||
      std::any_of(message_ids.begin(), message_ids.end(),
                  [&](const std::string& id) { return has_zero(id); })) {
    return core::fail(core::AppError::internal("read receipt member holds a zero byte"));
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), a prefix
  // first.
  std::vector<std::string_view> sorted(message_ids.begin(), message_ids.end());
  // Sorting makes the signature independent of list order: {"b","a"} and {"a","b"} give the same
  // bytes. Duplicates are kept, so {"a","a"} signs differently from {"a"}. Only views are sorted;
  // they point into the caller's strings.
  std::sort(sorted.begin(), sorted.end());
  core::Bytes out;
  auto append = [&](std::string_view t) { core::append_text(out, t); };
  append(kReadReceiptDomain);
  out.push_back(0);
  for (std::string_view id : sorted) {
    append(id);
    out.push_back(0);
  }
  append(reader_public_key);
  out.push_back(0);
  // The time ends the buffer and needs no terminator. With n ids the layout holds n + 2 zero
  // bytes, so the number of ids can be told from the bytes even for an empty list.
  append(created_at);
  return out;
}

core::Result<ReadReceiptRequest> build_read_receipt_request(std::vector<std::string> message_ids,
                                                            std::string_view public_key_text,
                                                            const crypto::Ed25519KeyPair& identity,
                                                            std::string created_at) {
  // The bytes must be computed before message_ids and created_at are moved into the request below.
  // public_key_text has to be the base64 text of the identity's own public key, since the receiver
  // verifies with the key it decodes from that text.
  HALVO_TRY_ASSIGN(auto bytes,
                   read_receipt_signing_bytes(message_ids, public_key_text, created_at));
  return ReadReceiptRequest{std::string(kReadReceiptProtocol), std::move(message_ids),
                            std::string(public_key_text),
                            crypto::sign_text_ed25519(identity, bytes), std::move(created_at)};
}

std::optional<std::string_view> read_receipt_precheck(const ReadReceiptRequest& request,
                                                      std::chrono::system_clock::time_point now) {
  if (request.protocol_version != kReadReceiptProtocol) {
    return kReceiptReasonUnsupportedVersion;
  }
  auto created = core::parse_rfc3339(request.created_at);
  // A time that cannot be parsed counts as stale too. With the limits of 604'800 and 300 seconds,
  // a receipt exactly seven days old passes and one dated 301 seconds ahead does not.
  if (!created || *created < now - kReadReceiptMaxAge || *created > now + kReadReceiptMaxAhead) {
    return kReceiptReasonStale;
  }
  return std::nullopt;
}

std::optional<std::string_view> read_receipt_signature_check(const ReadReceiptRequest& request) {
  // Only the base64 form is tested here; a key that decodes but does not verify is reported as an
  // invalid signature.
  auto key = core::base64_decode(request.reader_public_key);
  if (!key) {
    return kReceiptReasonInvalidPublicKey;
  }
  auto signature = core::base64_decode(request.reader_signature);
  if (!signature) {
    return kReceiptReasonInvalidSignature;
  }
  // Rebuilt from the key text as received, not from the decoded key, because the text is what was
  // signed.
  auto bytes = read_receipt_signing_bytes(request.message_ids, request.reader_public_key,
                                          request.created_at);
  // A zero byte in a member makes `bytes` fail and is answered as an invalid signature; testing it
  // first also keeps *bytes from being read without a value.
  if (!bytes || !crypto::verify_ed25519_signature(*key, *bytes, *signature)) {
    return kReceiptReasonInvalidSignature;
  }
  return std::nullopt;
}

}  // namespace halvo::records
