/*
 * Carries file chunks and their answers between the record structs and CBOR or JSON, and
 * interprets an answer for the sender. Both records are described by a member table that the codec
 * calls work from. The receiver's side builds a response from the request it answers, with a
 * status and perhaps a reason; the sender's side passes that response to read_file_chunk_answer,
 * which reduces the two texts to one action. The rewind reason is written and parsed here with the
 * same prefix constant, so the two ends must change together.
 */
#include "records/file_chunk.h"

#include <charconv>

#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

const RecordTable<FileChunkRequest>& FileChunkRequest::codec_table() {
  // Entry order matters as well as the names: buffered content may arrive as an array, whose
  // values are matched to members by position.
  static const RecordTable<FileChunkRequest> table{
      "FileChunkRequest",
      {field<&FileChunkRequest::protocol_version>("protocol_version"),
       field<&FileChunkRequest::message_id>("message_id"),
       field<&FileChunkRequest::transfer_id>("transfer_id"),
       field<&FileChunkRequest::chunk_index>("chunk_index"),
       field<&FileChunkRequest::chunk_count>("chunk_count"),
       field<&FileChunkRequest::total_size>("total_size"),
       field<&FileChunkRequest::nonce_b64>("nonce_b64"),
       field<&FileChunkRequest::ciphertext_b64>("ciphertext_b64"),
       field<&FileChunkRequest::chunk_sha256_b64>("chunk_sha256_b64"),
       field<&FileChunkRequest::created_at>("created_at")}};
  return table;
}

void FileChunkRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

std::string FileChunkRequest::serialize_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<FileChunkRequest> FileChunkRequest::deserialize_cbor(codec::CborReader& r) {
  return codec::read<FileChunkRequest>(r);
}

codec::CodecResult<FileChunkRequest> FileChunkRequest::deserialize_content(
    const codec::Value& value) {
  return codec::from_value<FileChunkRequest>(value);
}

const RecordTable<FileChunkResponse>& FileChunkResponse::codec_table() {
  static const RecordTable<FileChunkResponse> table{
      "FileChunkResponse",
      {field<&FileChunkResponse::message_id>("message_id"),
       field<&FileChunkResponse::transfer_id>("transfer_id"),
       field<&FileChunkResponse::chunk_index>("chunk_index"),
       field<&FileChunkResponse::status>("status"),
       field<&FileChunkResponse::reason>("reason", codec::kOmit | codec::kDefault)}};
  return table;
}

namespace {

// Shared by the builders below, so that a response echoes the identifiers and index of its
// request. The initialiser is positional: swapping message_id and transfer_id in the struct would
// still compile and exchange their values.
FileChunkResponse answer(const FileChunkRequest& request, std::string_view status,
                         std::optional<std::string> reason) {
  return FileChunkResponse{request.message_id, request.transfer_id, request.chunk_index,
                           std::string(status), std::move(reason)};
}

}  // namespace

FileChunkResponse FileChunkResponse::received(const FileChunkRequest& request) {
  return answer(request, kChunkReceived, std::nullopt);
}
FileChunkResponse FileChunkResponse::rejected(const FileChunkRequest& request,
                                              std::string_view reason) {
  return answer(request, kChunkRejected, std::string(reason));
}
// Takes the reason by value and moves it on, which suits text composed at run time; rejected
// copies from a view instead.
FileChunkResponse FileChunkResponse::rejected_owned(const FileChunkRequest& request,
                                                    std::string reason) {
  return answer(request, kChunkRejected, std::move(reason));
}
FileChunkResponse FileChunkResponse::retry_later(const FileChunkRequest& request,
                                                 std::string_view reason) {
  return answer(request, kChunkRetryLater, std::string(reason));
}
FileChunkResponse FileChunkResponse::retry_later_owned(const FileChunkRequest& request,
                                                       std::string reason) {
  return answer(request, kChunkRetryLater, std::move(reason));
}

void FileChunkResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

std::string FileChunkResponse::serialize_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<FileChunkResponse> FileChunkResponse::deserialize_cbor(codec::CborReader& r) {
  return codec::read<FileChunkResponse>(r);
}

codec::CodecResult<FileChunkResponse> FileChunkResponse::deserialize_content(
    const codec::Value& value) {
  return codec::from_value<FileChunkResponse>(value);
}

// Index 7 gives "resume_from:7", which read_file_chunk_answer turns back into a rewind to 7 when
// the status is "retry_later".
std::string resume_from_reason(std::int64_t first_missing_index) {
  return std::string(kChunkReasonResumeFromPrefix) + std::to_string(first_missing_index);
}

// Tests run from the most specific meaning to the fallback, and status and reason must match
// together: "rejected" with "resume_from:5" is Paused, not Rewind. An unknown status also ends as
// Paused, so a new status or reason from a peer does not stop the transfer for good.
FileChunkAnswerAction read_file_chunk_answer(const FileChunkResponse& response) {
  if (response.status == kChunkReceived) {
    return {FileChunkAnswer::Acknowledged, 0};
  }
  // An absent reason is read as empty text, which matches neither "declined" nor the prefix. The
  // view borrows from the response, so no copy is made.
  std::string_view reason = response.reason ? std::string_view(*response.reason) : "";
  if (response.status == kChunkRejected && reason == kChunkReasonDeclined) {
    return {FileChunkAnswer::Declined, 0};
  }
  // The size test sends a bare "resume_from:" to Paused; without it, the empty number would count
  // as a failed parse and rewind to chunk 0.
  if (response.status == kChunkRetryLater && reason.starts_with(kChunkReasonResumeFromPrefix) &&
      reason.size() > kChunkReasonResumeFromPrefix.size()) {
    std::string_view digits = reason.substr(kChunkReasonResumeFromPrefix.size());
    // std::from_chars accepts a minus sign but not a plus, so one leading plus is dropped first:
    // "+12" is read as 12.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    std::int64_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Requiring the parse to end at the last character refuses trailing text: "12x" yields 12 but
    // stops early, so it counts as unparsed. A number too large for 64 bits sets ec and is refused
    // as well.
    bool parsed = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    // An unparsed or negative index still gives Rewind, but to chunk 0, so the sender starts over
    // instead of pausing: "-3" and "abc" both give 0.
    return {FileChunkAnswer::Rewind, parsed && index > 0 ? index : 0};
  }
  return {FileChunkAnswer::Paused, 0};
}

}  // namespace halvo::records
