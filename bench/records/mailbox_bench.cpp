// Mailbox blobs of 512 KiB in CBOR and JSON, next to the codec kit's bare byte-array writer and
// reader on the same bytes (the baseline the ratios are taken against). Bytes per second count
// blob bytes.
#include <benchmark/benchmark.h>

#include "codec/members.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"

namespace halvo::records {
namespace {

// Both the test data and the throughput figure depend on this size: blob() fills exactly this many
// bytes and done() credits the same number per iteration, so each benchmark must handle one blob
// per pass.
constexpr std::size_t kBlob = 512 * 1024;

core::Bytes blob() {
  core::Bytes b(kBlob);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The cast keeps the low 8 bits, so index 1 gives 131 and index 2 gives 262 - 256 = 6. The
    // shift adds one more for every 128 bytes, so a 256-byte block differs from the next by 2 in
    // each position; the pattern repeats only after 32 KiB. Being computed, it is the same in
    // every run.
    b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  }
  return b;
}

WebRtcMailboxRequest put_request() {
  // Ids and times are fixed literals, so every run encodes the same content and results stay
  // comparable.
  return WebRtcMailboxRequest{MailboxPut{
      "/halvo/mailbox/2.0.0", MailboxItemClass::Message, "12D3KooWRecipient", "12D3KooWSender",
      blob(), "m-1", std::nullopt, "2026-01-01T00:00:00+00:00", "2026-01-01T00:03:00+00:00"}};
}

WebRtcMailboxResponse signals_response() {
  // Exactly one item, so a pass over the answer moves one blob, as done() assumes.
  return WebRtcMailboxResponse{MailboxSignals{{WebRtcMailboxItem{
      "12D3KooWSender", MailboxItemClass::Message, "item-1", "m-1", std::nullopt, blob()}}}};
}

std::string signals_json() {
  // The program writes no JSON answers; build the text a helper node would send.
  std::string out = R"({"kind":"signals","items":[{"sender_peer_id":"12D3KooWSender",)"
                    R"("class":"message","item_id":"item-1","message_id":"m-1","signal_blob":)";
  // The writer appends to the text begun above, which stops right after the colon of the last
  // member.
  codec::JsonWriter w(out);
  w.write_byte_array(blob());
  // Closes, in this order, the item, the items array and the outer object.
  out += "}]}";
  return out;
}

// Call it after the timing loop, when the iteration count is final. It counts blob bytes, not
// encoded ones, so CBOR and JSON rates compare directly: 1000 iterations report 524,288,000 bytes
// whatever the encoding's size.
void done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBlob));
}

// ---- baselines: the kit's byte-array forms ----

void BM_BaselineCborWriteByteArray(benchmark::State& state) {
  core::Bytes b = blob();
  for (auto _ : state) {
    // A new buffer each pass keeps its allocation and growth in the measured time, as in the
    // record encoders below.
    core::Bytes out;
    codec::CborWriter w(out);
    w.write_byte_array(b);
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}
BENCHMARK(BM_BaselineCborWriteByteArray);

void BM_BaselineCborReadByteArray(benchmark::State& state) {
  core::Bytes encoded;
  // Encoding happens once, before the loop, so only the reading is timed.
  codec::CborWriter(encoded).write_byte_array(blob());
  for (auto _ : state) {
    // Reading moves the reader forward, so each pass needs a new one at the start of the bytes.
    codec::CborReader r(encoded);
    core::Bytes out;
    auto ok = codec::Codec<core::Bytes>::read_cbor(r, out);
    benchmark::DoNotOptimize(ok);
  }
  done(state);
}
BENCHMARK(BM_BaselineCborReadByteArray);

void BM_BaselineJsonWriteByteArray(benchmark::State& state) {
  core::Bytes b = blob();
  for (auto _ : state) {
    std::string out;
    codec::JsonWriter w(out);
    w.write_byte_array(b);
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}
BENCHMARK(BM_BaselineJsonWriteByteArray);

void BM_BaselineJsonReadByteArray(benchmark::State& state) {
  std::string encoded;
  codec::JsonWriter(encoded).write_byte_array(blob());
  for (auto _ : state) {
    codec::JsonReader r(encoded);
    core::Bytes out;
    auto ok = codec::Codec<core::Bytes>::read_json(r, out);
    benchmark::DoNotOptimize(ok);
  }
  done(state);
}
BENCHMARK(BM_BaselineJsonReadByteArray);

// ---- the records ----

void BM_MailboxPutEncodeCbor(benchmark::State& state) {
  // Built ahead of the loop, so filling the blob doesn't count as encoding time.
  WebRtcMailboxRequest request = put_request();
  for (auto _ : state) {
    core::Bytes out;
    request.serialize_cbor(out);
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}
BENCHMARK(BM_MailboxPutEncodeCbor);

void BM_MailboxPutEncodeJson(benchmark::State& state) {
  WebRtcMailboxRequest request = put_request();
  for (auto _ : state) {
    std::string out = request.to_json();
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}
BENCHMARK(BM_MailboxPutEncodeJson);

void BM_MailboxPutDecodeCbor(benchmark::State& state) {
  core::Bytes encoded;
  put_request().serialize_cbor(encoded);
  for (auto _ : state) {
    codec::CborReader r(encoded);
    auto request = WebRtcMailboxRequest::deserialize_cbor(r);
    benchmark::DoNotOptimize(request);
  }
  done(state);
}
BENCHMARK(BM_MailboxPutDecodeCbor);

void BM_MailboxSignalsEncodeCbor(benchmark::State& state) {
  WebRtcMailboxResponse response = signals_response();
  for (auto _ : state) {
    core::Bytes out = response.to_cbor();
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}
BENCHMARK(BM_MailboxSignalsEncodeCbor);

void BM_MailboxSignalsDecodeCbor(benchmark::State& state) {
  core::Bytes encoded = signals_response().to_cbor();
  // The reader's construction is timed here and in the baseline alike, so it doesn't skew the
  // ratio.
  for (auto _ : state) {
    codec::CborReader r(encoded);
    auto response = WebRtcMailboxResponse::deserialize_cbor(r);
    benchmark::DoNotOptimize(response);
  }
  done(state);
}
BENCHMARK(BM_MailboxSignalsDecodeCbor);

void BM_MailboxSignalsDecodeJson(benchmark::State& state) {
  std::string encoded = signals_json();
  for (auto _ : state) {
    auto response = WebRtcMailboxResponse::deserialize_content(encoded);
    benchmark::DoNotOptimize(response);
  }
  done(state);
}
BENCHMARK(BM_MailboxSignalsDecodeJson);

// The general buffered reader on the same answers, for comparison with the two-pass readers.
using ResponseSum = std::variant<MailboxPutAck, MailboxSignals>;

void BM_MailboxSignalsDecodeCborBuffered(benchmark::State& state) {
  // The same bytes as in BM_MailboxSignalsDecodeCbor, so a difference in time comes from the way
  // of reading.
  core::Bytes encoded = signals_response().to_cbor();
  for (auto _ : state) {
    auto response = codec::from_cbor<ResponseSum>(encoded);
    benchmark::DoNotOptimize(response);
  }
  done(state);
}
BENCHMARK(BM_MailboxSignalsDecodeCborBuffered);

void BM_MailboxSignalsDecodeJsonBuffered(benchmark::State& state) {
  // Uses the text that BM_MailboxSignalsDecodeJson reads; change signals_json() and both move
  // together.
  std::string encoded = signals_json();
  for (auto _ : state) {
    auto response = codec::from_json<ResponseSum>(encoded);
    benchmark::DoNotOptimize(response);
  }
  done(state);
}
BENCHMARK(BM_MailboxSignalsDecodeJsonBuffered);

}  // namespace
}  // namespace halvo::records
