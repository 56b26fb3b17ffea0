// Fuzz target for the wire records: the data-frame reader and the fragment reassembler, the
// mailbox answer readers (the two-pass readers checked against the general reader), and the
// signal, payload, request and server-frame readers with their round trips.
//
// The first input byte picks the reader; the rest is its input. Any broken property aborts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/base64.h"
#include "records/call_signal.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"
#include "records/server_frame.h"
#include "records/webrtc_fragment_reassembler.h"
#include "records/webrtc_signal.h"

namespace {

using namespace halvo;
using namespace halvo::records;

// Feeds arbitrary bytes to the wire-record readers and aborts when a decoded value does not
// survive being written and read again, or when two readers of one format disagree.
// LLVMFuzzerTestOneInput picks a function by the first byte and passes it the rest. Input that a
// reader refuses is normal and ends quietly; a broken property goes through check, which, unlike
// assert, still works when NDEBUG is defined. HalvoFuzzSeeds puts the same leading byte on its
// inputs, so its mode numbers must follow the switch.
void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Shared by the seeds and message_run: the reassembler is called with this id, and a rebuilt
// envelope must carry it.
const core::Uuid kSession = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

void one_message(core::ByteView input) {
  auto envelope = decode_webrtc_data_envelope(input);
  if (!envelope) {
    return;
  }
  // Encoding may refuse an envelope that was decoded, and that is no failure. What it does write
  // must decode to an equal value; the bytes themselves are not compared with the input.
  auto again = encode_webrtc_data_envelope(*envelope);
  if (again) {
    auto back = decode_webrtc_data_envelope(*again);
    check(back.has_value() && *back == *envelope);
  }
}

// A run of messages, each a 2-byte length, one byte of elapsed seconds and the message.
void message_run(core::ByteView input) {
  // A new reassembler for each input keeps a failure reproducible from that input alone.
  WebRtcFragmentReassembler reassembler;
  // Time is simulated from a fixed start, so results do not depend on how fast the run goes.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  while (input.size() >= 3) {
    // The length is big-endian: the header 01 2c 4b means 300 bytes and, as 75 % 70 = 5, a step of
    // five seconds. Steps are 0 to 69 seconds, so the clock never runs backwards.
    std::size_t len = (std::size_t{input[0]} << 8) | input[1];
    now += std::chrono::seconds(input[2] % 70);
    input = input.subspan(3);
    // A length past the end is cut to what is left, which keeps first and subspan in range and
    // still lets a truncated message reach the decoder.
    len = std::min(len, input.size());
    auto envelope = decode_webrtc_data_envelope(input.first(len));
    input = input.subspan(len);
    // A message that does not decode is skipped without ending the run, but its time step has
    // already counted.
    if (!envelope) {
      continue;
    }
    auto* fragment = std::get_if<WebRtcFrameFragmentFrame>(&envelope->body);
    if (fragment == nullptr) {
      continue;
    }
    auto outcome = reassembler.reassemble(kSession, fragment->fragment, now);
    // The limit on open groups must hold after every fragment, including one that was refused.
    check(reassembler.group_count() <= kWebRtcReassemblerMaxGroups);
    if (outcome && std::holds_alternative<WebRtcDataEnvelope>(*outcome)) {
      const auto& inner = std::get<WebRtcDataEnvelope>(*outcome);
      // Fragments do not nest: a rebuilt envelope may not be a fragment itself.
      check(!std::holds_alternative<WebRtcFrameFragmentFrame>(inner.body));
      check(inner.session_id == kSession);
    }
  }
}

using ResponseSum = std::variant<MailboxPutAck, MailboxSignals>;

void mailbox_cbor(core::ByteView input) {
  codec::CborReader r(input);
  auto streamed = WebRtcMailboxResponse::deserialize_cbor(r);
  auto general = codec::from_cbor<ResponseSum>(input);
  // Both readers must refuse the same inputs, not just agree on values. This also has to come
  // before the comparison below, which reads general without testing it.
  check(streamed.has_value() == general.has_value());
  if (streamed) {
    check(streamed->value == *general);
    core::Bytes bytes = streamed->to_cbor();
    codec::CborReader again(bytes);
    auto back = WebRtcMailboxResponse::deserialize_cbor(again);
    check(back.has_value() && *back == *streamed);
  }
}

// Only the agreement of the two readers is checked here; the value is not written back.
void mailbox_json(core::ByteView input) {
  std::string_view text = core::as_text(input);
  auto streamed = WebRtcMailboxResponse::deserialize_content(text);
  auto general = codec::from_json<ResponseSum>(text);
  check(streamed.has_value() == general.has_value());
  if (streamed) {
    check(streamed->value == *general);
  }
}

// The same bytes are offered to each reader in turn, and a refusal by one does not keep the next
// from running.
void other_readers(core::ByteView input) {
  std::string_view text = core::as_text(input);
  if (auto s = CallSignal::from_cbor(input)) {
    auto back = CallSignal::from_cbor(s->to_cbor());
    check(back.has_value() && *back == *s);
    // A signal read from CBOR must also survive the JSON form, which ties the two formats to each
    // other.
    auto json = CallSignal::from_json(s->to_json());
    check(json.has_value() && *json == *s);
  }
  if (auto s = WebRtcSignal::from_json(text)) {
    // Read from JSON but written as CBOR, so this round trip crosses formats.
    auto back = WebRtcSignal::from_cbor(s->to_cbor());
    check(back.has_value() && *back == *s);
  }
  if (auto p = MailboxMessagePayload::deserialize_content(text)) {
    auto back = MailboxMessagePayload::deserialize_content(p->to_json());
    check(back.has_value() && *back == *p);
  }
  codec::CborReader r(input);
  if (auto q = WebRtcMailboxRequest::deserialize_cbor(r)) {
    core::Bytes out;
    q->serialize_cbor(out);
    codec::CborReader again(out);
    auto back = WebRtcMailboxRequest::deserialize_cbor(again);
    check(back.has_value() && *back == *q);
  }
  (void)read_server_frame(input);
}

// The braces make a vector of one element with the value mode; parentheses would make mode zero
// bytes.
core::Bytes tagged(std::uint8_t mode, core::ByteView body) {
  core::Bytes out{mode};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// An empty input has no mode byte to read. Any first byte is usable, for instance 7 % 5 = 2
// selects mailbox_cbor, and a one-byte input gives the reader an empty body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  core::ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      one_message(input);
      break;
    case 1:
      message_run(input);
      break;
    case 2:
      mailbox_cbor(input);
      break;
    case 3:
      mailbox_json(input);
      break;
    default:
      other_readers(input);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> HalvoFuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  WebRtcDataEnvelope small;
  small.session_id = kSession;
  small.body =
      WebRtcFileChunkResponseFrame{FileChunkResponse{"m", "t", 1, "retry_later", "paused"}};
  seeds.push_back(tagged(0, *encode_webrtc_data_envelope(small)));
  WebRtcDataEnvelope call = small;
  call.body =
      WebRtcCallSignalFrame{CallSignal{"k", "s", CallSignalIceCandidate{kSession, "c", "0", 1}}};
  seeds.push_back(tagged(0, *encode_webrtc_data_envelope(call)));

  // A split envelope, fragments in reverse order, with small time steps.
  WebRtcDataEnvelope big = small;
  // The long string makes the envelope big enough to be worth splitting in three.
  big.body = WebRtcFileChunkRequestFrame{FileChunkRequest{"halvo-p2pmsg/1.3", "m", "t", 0, 1, 1,
                                                          "n", std::string(3000, 'Q'), "h", "c"}};
  // Keep seeds small: cut pieces by hand rather than through the 40 KiB splitter.
  core::Bytes whole = *encode_webrtc_data_envelope(big);
  core::Uuid group = core::Uuid::random_v4();
  core::Bytes run;
  // Rounds up so that three pieces always cover the whole: 3100 bytes give 1034, 1034 and 1032,
  // the last one cut by the min below.
  std::size_t piece = (whole.size() + 2) / 3;
  for (int i = 2; i >= 0; --i) {
    std::size_t from = static_cast<std::size_t>(i) * piece;
    core::ByteView part = core::ByteView(whole).subspan(from, std::min(piece, whole.size() - from));
    WebRtcDataEnvelope f = small;
    // The three fragments share one group id and state the size of the whole envelope. The count 3
    // must match the divisor and the loop above.
    f.body = WebRtcFrameFragmentFrame{WebRtcFrameFragment{group, static_cast<std::uint16_t>(i), 3,
                                                          static_cast<std::uint32_t>(whole.size()),
                                                          core::base64_encode(part)}};
    core::Bytes m = *encode_webrtc_data_envelope(f);
    // Writes the header message_run reads: the length with its high byte first, then one second of
    // elapsed time. Two bytes are enough because each message must stay below 65536 bytes.
    run.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    run.push_back(static_cast<std::uint8_t>(m.size()));
    run.push_back(1);
    run.insert(run.end(), m.begin(), m.end());
  }
  seeds.push_back(tagged(1, run));

  // One item has its optional fields filled and the other leaves them empty, so mutation starts
  // from both shapes.
  WebRtcMailboxResponse signals{MailboxSignals{
      {WebRtcMailboxItem{"S",
                         MailboxItemClass::Message,
                         "i",
                         "m",
                         MailboxTransportHints{"M", std::nullopt, {"u"}, "c", "e"},
                         {0, 24, 255}},
       WebRtcMailboxItem{
           "T", MailboxItemClass::Signal, std::nullopt, std::nullopt, std::nullopt, {1}}}}};
  seeds.push_back(tagged(2, signals.to_cbor()));
  seeds.push_back(tagged(2, WebRtcMailboxResponse{MailboxPutAck{true, "r"}}.to_cbor()));
  // Written by hand to hold forms that differ within one text: an item as an object and one as an
  // array, a class as an object and one as a string. The kind comes after the items, so a reader
  // meets them before it knows what they belong to.
  std::string json = R"({"items":[{"sender_peer_id":"S","class":{"message":null},"item_id":"i",)"
                     R"("transport_hints":["M",null,["u"],"c","e"],"signal_blob":[0,24,255]},)"
                     R"(["T","signal",null,null,null,[1]]],"kind":"signals"})";
  seeds.push_back(tagged(3, core::as_bytes(json)));

  seeds.push_back(tagged(
      4, CallSignal{"k", "s", CallSignalHangup{kSession, SignalCloseReason::Timeout}}.to_cbor()));
  // Stored as JSON because other_readers reads this type with from_json, while the call signal
  // above is read with from_cbor.
  seeds.push_back(tagged(
      4, core::as_bytes(
             WebRtcSignal{"k", "s", WebRtcSignalOffer{kSession, "v=0", {1, 2}, 1}}.to_json())));
  seeds.push_back(tagged(4, core::as_bytes(MailboxMessagePayload{
                                MailboxDeliveryReceipt{
                                    "v", "m", "received", std::nullopt, "P", "K", "t", "S",
                                    true}}.to_json())));
  core::Bytes put;
  WebRtcMailboxRequest{
      MailboxPut{"v", MailboxItemClass::Message, "R", "S", {1, 2, 3}, "m", std::nullopt, "c", "e"}}
      .serialize_cbor(put);
  seeds.push_back(tagged(4, put));
  seeds.push_back(tagged(4, core::as_bytes(std::string_view(R"(["chunk","t",0,1,3,"AAAA"])"))));
  return seeds;
}
