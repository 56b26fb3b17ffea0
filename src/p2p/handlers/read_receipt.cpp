/*
 * Serves both ends of the read-receipt exchange: it answers receipts that contacts send and closes
 * the books on receipts this node sent. An inbound one passes from the handler through decoding to
 * a check that runs on the blocking pool with its own database handle, and the result travels back
 * as the answer. Responses and outbound failures are matched by request id against the in-flight
 * table in the node's state. The bridge code enters at the respond step directly, with bytes and a
 * sender of its own.
 */
#include "p2p/handlers/read_receipt.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "p2p/dispatch/read_receipt_send.h"
#include "p2p/handlers/peer_binding.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"
#include "storage/delivery_outcomes.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The record must fill the input exactly: a well-formed receipt followed by even one more byte is
// refused like a malformed one.
std::optional<records::ReadReceiptRequest> decode_receipt(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto decoded = records::ReadReceiptRequest::deserialize_cbor(reader);
  if (!decoded || !reader.at_end()) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

// The order keeps the cheap refusals first: a receipt with a stale time never opens the database,
// and one from an unknown key never reaches the signature check. Nothing is written until the last
// step, so a refusal before it leaves the store's marks as they were.
records::ReadReceiptResponse verify_read_receipt_request(const std::filesystem::path& profile_dir,
                                                         const records::ReadReceiptRequest& request,
                                                         std::string_view peer,
                                                         const core::Clock& clock) {
  using records::ReadReceiptResponse;
  if (auto refusal = records::read_receipt_precheck(request, clock.wall_now())) {
    return ReadReceiptResponse::rejected(*refusal);
  }
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return ReadReceiptResponse::rejected(records::kReceiptReasonStorageUnavailable);
  }
  auto contact = storage::contact_by_public_key(*db, request.reader_public_key);
  // The outer test catches a lookup that failed, the inner one a lookup that found nobody; both
  // give the sender the same reason.
  if (!contact || !*contact) {
    return ReadReceiptResponse::rejected(records::kReceiptReasonUnknownContact);
  }
  if (auto refusal = records::read_receipt_signature_check(request)) {
    return ReadReceiptResponse::rejected(*refusal);
  }
  // A valid receipt relayed by some other peer is not taken: only the reader's own peers speak
  // for its account.
  if (!peer_speaks_for_key(*db, request.reader_public_key, peer, UnknownKey::Refuse)) {
    return ReadReceiptResponse::rejected(records::kReceiptReasonUnknownContact);
  }
  // Marks are applied under the reader key that was just proved, not under the delivering peer, so
  // a receipt from a second device of the contact counts for the same account.
  auto marked =
      storage::apply_read_receipt(*db, request.reader_public_key, request.message_ids, clock);
  if (!marked) {
    return ReadReceiptResponse::rejected_owned(records::refusal_reason(marked.error()));
  }
  return ReadReceiptResponse::ack(std::move(*marked));
}

Task<void> ReadReceiptHandler::handle(libp2p::RequestResponseEvent event) {
  if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message)) {
    // The request bytes are passed as a view into the event. The event is a by-value parameter and
    // so stays in this frame until the answer is back.
    auto responding = respond(event.peer, request->request);
    const records::ReadReceiptResponse response = co_await std::move(responding);
    core::Bytes out;
    response.serialize_cbor(out);
    // A closed channel (the peer gave up) drops the answer.
    (void)ctx_.swarm->request_response().send_response(request->channel, std::move(out));
    co_return;
  }
  // The request id leaves the in-flight table before the answer is decoded, so an unreadable or
  // rejected answer ends that receipt just as an ack does.
  if (auto* response = std::get_if<libp2p::RequestResponseEvent::Response>(&event.message)) {
    (void)ctx_.state.read_receipts_in_flight.take(response->request_id);
    codec::CborReader reader(response->response);
    auto decoded = records::ReadReceiptResponse::deserialize_cbor(reader);
    if (!decoded || decoded->status != records::kReadReceiptAck) {
      // An answer that could not be decoded and a rejection without a reason both log "unknown";
      // the reason is read only once decoding succeeded.
      const std::string why = decoded ? decoded->reason.value_or("unknown") : "unknown";
      log_debug(kLog, "read-receipt response rejected", {{"reason", why}});
    }
    co_return;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::OutboundFailed>(&event.message)) {
    // A receipt of this node whose request failed goes to its retry.
    auto entry = ctx_.state.read_receipts_in_flight.take(failed->request_id);
    // When the table no longer holds the id, the entry is null, the cast gives null as well, and
    // control goes on to the lines below. The entry owns the job, so it must outlive the retry
    // call.
    if (auto* job = dynamic_cast<ReadReceiptJob*>(entry.get())) {
      job->retry(failed->failure.display());
      co_return;
    }
    abandon_entry(entry);
    log_debug(kLog, "outbound read-receipt failure", {{"error", failed->failure.display()}});
    co_return;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::InboundFailed>(&event.message)) {
    log_debug(kLog, "inbound read-receipt failure", {{"error", failed->failure.display()}});
  }
  co_return;
}

// The peer is whoever the receipt is attributed to: the connection's peer for a direct request,
// the frame's checked sender when a bridge carried it. It later has to speak for the reader's
// account.
Task<records::ReadReceiptResponse> ReadReceiptHandler::respond(const PeerId& peer,
                                                               core::ByteView request) {
  auto receipt = decode_receipt(request);
  if (!receipt) {
    co_return records::ReadReceiptResponse::rejected(kInvalidRequestReason);
  }
  // The work runs on another thread, so the closure owns what it reads: the receipt through a
  // shared pointer, which keeps copies of the closure cheap, and the directory and peer text by
  // value. The clock alone is held by reference and must outlive the work.
  auto shared = std::make_shared<const records::ReadReceiptRequest>(std::move(*receipt));
  const std::filesystem::path dir = ctx_.profile_dir;
  const std::string peer_text = peer.to_string();
  const core::Clock& clock = ctx_.clock;
  auto work = [dir, shared, peer_text, &clock] {
    return verify_read_receipt_request(dir, *shared, peer_text, clock);
  };
  auto running = on_blocking_pool(ctx_, std::move(work));
  records::ReadReceiptResponse response = co_await std::move(running);
  co_return response;
}

}  // namespace halvo::p2p
