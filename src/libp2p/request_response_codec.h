// The request-response wire codec: each direction of a stream carries exactly one CBOR data
// item (RFC 8949) with no framing; the item ends where the sending side of the stream ends.
// The requester writes its item and half-closes; the responder reads to the end, writes one
// item and closes. Limits bind the reading side only: a larger item is still written in full
// and refused by the reader.
//
// Reading takes at most limit + 1 bytes from the stream; a message of more than `limit` bytes
// fails with "<label> exceeds the <limit>-byte protocol limit" (kind InvalidInput: invalid
// data). A message that is no valid CBOR form of the record fails with "cbor decode failed: "
// and the decoder's text (InvalidInput); an encoder failure is "cbor encode failed: " and its
// text (Io: other). Stream failures pass through unchanged.
//
// Threading: every operation works on one stream on that stream's strand; the codec keeps no
// state, so any number of streams are served at once.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "core/try.h"
#include "libp2p/byte_stream.h"
#include "libp2p/multistream.h"
#include "libp2p/request_buffer_cache.h"

namespace halvo::libp2p {

// CBOR nesting allowed in a request or response record.
inline constexpr std::uint32_t kRequestResponseNestingBudget = 256;

// Asked before the message's buffer grows, with the bytes it grows by; an error refuses them,
// and the read fails with that error before anything more is stored.
using ReserveBytes = std::function<Expected<void>(std::size_t)>;

// How long one CBOR item is at least, from the front of its encoding as it arrives: the heads
// read so far and the lengths of the strings they announce, with one byte for each item still
// to come. Once the item's last head is read the bound is its exact length. Only heads are
// looked at (a string's bytes are skipped, not read), and what is malformed or nested deeper than
// kRequestResponseNestingBudget ends the scan (usable() false): the reader then grows its buffer
// as it would without it, and the check of the whole item refuses it.
class CborItemExtent {
 public:
  // Scans the heads that the first `prefix.size()` bytes of the item complete; `prefix` is the
  // whole front received so far, the same bytes as before and more.
  void feed(core::ByteView prefix);
  // The item's length at least (the exact length once complete()); at least 1.
  [[nodiscard]] std::uint64_t lower_bound() const noexcept;
  [[nodiscard]] bool complete() const noexcept { return complete_; }
  [[nodiscard]] bool usable() const noexcept { return !broken_; }

 private:
  struct Open {
    std::uint64_t left;  // items not yet finished (definite length)
    bool open_ended;     // indefinite length: its items, then a break byte
  };
  void open(std::uint64_t items, bool open_ended);
  void item_done();

  std::uint64_t next_ = 0;  // where the next head starts (past the bytes received, inside a string)
  std::vector<Open>
      open_;  // the arrays, maps and strings of indefinite length open, innermost last
  bool complete_ = false;
  bool broken_ = false;
};

// Reads the whole stream up to `limit` bytes (see above). The bytes past limit + 1 stay unread.
// What the stream already holds is taken first (ByteStream::read_now), then read for the rest.
// With `reserve`, the buffer grows only by what it allows (its capacity, never more than
// limit + 1 bytes, is what the caller counts). The buffer is sized from the length the item
// announces (CborItemExtent), so a large request is read into one buffer of its size instead of
// one that doubles on the way; an announced length is believed only as far as eight times the
// bytes received (at least 64 KiB), so a peer cannot make the node reserve a large buffer with a
// few bytes. With `buffers`, a large item is read into a buffer kept there when one fits (its
// whole capacity counted, at most four times the believed size; request_buffer_cache.h).
Task<Expected<core::Bytes>> read_with_protocol_limit(ByteStream& stream, std::string_view label,
                                                     std::uint64_t limit,
                                                     const ReserveBytes& reserve = {},
                                                     RequestBufferCache* buffers = nullptr);

// The requester's side of a stream negotiated optimistically (one protocol id): the multistream
// header, the proposal of `protocol`, the request and the half-close go out together, then the
// listener's header and confirmation are read and the response after them, as
// read_with_protocol_limit reads it, and checked to be one CBOR item. The answers are taken from
// what the stream already holds where it holds them, never past the confirmation, so a response
// that arrives with them is read whole. A declined proposal is NotAvailable; another header or
// answer is a protocol error.
Task<Expected<core::Bytes>> request_optimistically(ByteStream& stream, std::string_view protocol,
                                                   core::ByteView request,
                                                   std::uint64_t response_limit);

// That exchange in steps, for a caller that runs it where nothing is to wait for (the request
// handed over at once, the answers and the response taken from what the stream holds) and goes
// on through the stream's reads and writes (rest()) only where it must wait. Every call gets the
// same stream, protocol, request and limit; what either way reads and reports is what
// request_optimistically reads and reports.
class OptimisticRequest {
 public:
  enum class Step {
    Done,          // result() holds the response or the failure
    WaitReadable,  // nothing more is held to take: call advance_now again once more has come
    Continue,      // the rest must wait in a coroutine: rest()
  };
  Step advance_now(ByteStream& stream, std::string_view protocol, core::ByteView request,
                   std::uint64_t response_limit);
  // The rest of the exchange from where advance_now left it (or from its start).
  Task<Expected<core::Bytes>> rest(ByteStream& stream, std::string_view protocol,
                                   core::ByteView request, std::uint64_t response_limit);
  [[nodiscard]] Expected<core::Bytes>& result() noexcept { return result_; }

 private:
  // The listener's header or confirmation, whole: its text checked.
  [[nodiscard]] Expected<void> answer_read(std::string_view protocol);

  bool sent_ = false;    // the header, the proposal and the request went out
  bool closed_ = false;  // and the half-close
  int answers_ = 0;      // of the two multistream answers, those read whole
  MultistreamMessageReader answer_;
  Expected<core::Bytes> result_;
};

// Writes all of `message` (no flush, no close: the caller closes the sending side).
Task<Expected<void>> write_message(ByteStream& stream, core::ByteView message);

// The text of a failed decode, as the reader reports it.
[[nodiscard]] Error cbor_decode_error(const codec::CodecError& error);
[[nodiscard]] Error cbor_encode_error(std::string_view what);

// "cbor decode failed: trailing data at offset N" (InvalidInput): the message goes on after its
// one item, which ended at `offset`.
[[nodiscard]] Error cbor_trailing_data_error(std::size_t offset);

// Checks that `message` is exactly one complete, well-formed CBOR item within the nesting
// budget and nothing after it: the generic check for protocols whose record is decoded by the
// layer above.
[[nodiscard]] Expected<void> check_cbor_item(core::ByteView message);

// Decodes one record of type T that must fill `message` exactly: bytes after the item are
// refused like any other malformed message, so a peer cannot smuggle data past the record.
template <class T>
[[nodiscard]] Expected<T> decode_message(core::ByteView message) {
  codec::CborReader reader(message, kRequestResponseNestingBudget);
  T decoded{};
  HALVO_TRY_MAP(codec::Codec<T>::read_cbor(reader, decoded), cbor_decode_error);
  if (!reader.at_end())
    return std::unexpected(cbor_trailing_data_error(reader.offset()));
  return decoded;
}

// Encodes a record into a fresh vector.
template <class T>
[[nodiscard]] Expected<core::Bytes> encode_message(const T& record) {
  try {
    return codec::to_cbor(record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(cbor_encode_error("out of memory"));
  }
}

// The codec value of one protocol: a plain pair of limits, copied freely. The protocol id
// passed to each operation is ignored (one codec serves every id of its protocol).
template <class Request, class Response>
struct WireCodec {
  std::uint64_t request_limit = 0;
  std::uint64_t response_limit = 0;

  Task<Expected<Request>> read_request(std::string_view /*protocol*/, ByteStream& stream) const {
    HALVO_CO_TRY_ASSIGN(const core::Bytes bytes,
                        co_await read_with_protocol_limit(stream, "request", request_limit));
    co_return decode_message<Request>(bytes);
  }
  Task<Expected<Response>> read_response(std::string_view /*protocol*/, ByteStream& stream) const {
    HALVO_CO_TRY_ASSIGN(const core::Bytes bytes,
                        co_await read_with_protocol_limit(stream, "response", response_limit));
    co_return decode_message<Response>(bytes);
  }
  Task<Expected<void>> write_request(std::string_view /*protocol*/, ByteStream& stream,
                                     const Request& record) const {
    HALVO_CO_TRY_ASSIGN(const core::Bytes bytes, encode_message(record));
    co_return co_await write_message(stream, bytes);
  }
  Task<Expected<void>> write_response(std::string_view /*protocol*/, ByteStream& stream,
                                      const Response& record) const {
    HALVO_CO_TRY_ASSIGN(const core::Bytes bytes, encode_message(record));
    co_return co_await write_message(stream, bytes);
  }
};

}  // namespace halvo::libp2p
