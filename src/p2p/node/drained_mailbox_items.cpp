#include "p2p/node/drained_mailbox_items.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/time.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/calls/inbound_call_signals.h"
#include "p2p/handlers/envelope_acceptance.h"
#include "p2p/handlers/peer_binding.h"
#include "p2p/handlers/webrtc_signal.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_drain.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/mailbox/receipt_deposit.h"
#include "p2p/webrtc/signal_deposit.h"
#include "records/envelope_json.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "records/signal_signing.h"
#include "storage/attachment_transfer.h"
#include "storage/db.h"
#include "storage/delivery_outcomes.h"
#include "storage/device_descriptor_store.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

bool in_window(std::string_view text, std::chrono::system_clock::time_point now,
               std::chrono::seconds before, std::chrono::seconds after) {
  const auto at = core::parse_rfc3339(text);
  return at && *at >= now - before && *at <= now + after;
}

// Whether the peer the host named speaks for the key that signed the envelope.
bool sender_bound(const std::filesystem::path& dir, const records::DirectRequest& request,
                  const std::string& peer_text, const core::Clock& clock) {
  auto envelope = records::parse_message_envelope_json(request.envelope_json);
  if (!envelope) {
    return false;  // accept_inbound_envelope would refuse it anyway
  }
  const std::string& key = envelope->sender_public_key;
  const auto& descriptor = request.sender_device_descriptor;
  if (descriptor && descriptor->device_peer_id == peer_text &&
      storage::verify_device_descriptor(*descriptor, key, clock.wall_now())) {
    return true;
  }
  auto db = storage::open_db(dir);
  return db && peer_speaks_for_key(*db, key, peer_text, UnknownKey::Refuse);
}

enum class ReceiptCheck { Accepted, Rejected };

// The receipt's checks in order; on success the message is marked delivered for its recipient.
ReceiptCheck apply_receipt(const std::filesystem::path& dir,
                           const records::MailboxDeliveryReceipt& receipt,
                           const std::string& sender_text, const core::Clock& clock) {
  if (receipt.status != "received" ||
      receipt.protocol_version != records::kMailboxProtocolVersion) {
    return ReceiptCheck::Rejected;
  }
  if (receipt.recipient_peer_id != sender_text) {
    return ReceiptCheck::Rejected;
  }
  if (!in_window(receipt.received_at, clock.wall_now(), kReceiptMaxAge, kReceiptFutureSkew)) {
    return ReceiptCheck::Rejected;
  }
  auto db = storage::open_db(dir);
  if (!db) {
    return ReceiptCheck::Rejected;
  }
  auto recipient = storage::undelivered_recipient(*db, receipt.message_id);
  if (!recipient || !*recipient || **recipient != receipt.recipient_public_key) {
    return ReceiptCheck::Rejected;
  }
  if (!records::verify_mailbox_delivery_receipt_signature(receipt)) {
    return ReceiptCheck::Rejected;
  }
  core::log_if_failed(kLog, "set_peer_transfer_control",
                      storage::set_peer_transfer_control(*db, receipt.message_id,
                                                         receipt.supports_transfer_control, clock));
  auto marked =
      storage::mark_outbox_delivered(*db, receipt.message_id, receipt.recipient_public_key, clock);
  if (!marked) {
    core::log_debug(kLog, "mailbox delivery receipt not recorded",
                    {{"message_id", receipt.message_id}, {"err", marked.error()}});
  }
  return ReceiptCheck::Accepted;
}

bool offline_delivery_enabled(const std::filesystem::path& dir) {
  auto db = storage::open_db(dir);
  if (!db) {
    return true;
  }
  auto enabled = db->get_offline_delivery_enabled();
  return !enabled || *enabled;
}

std::string_view blob_text(const core::Bytes& blob) {
  return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

// The TURN node the item's transport hints name, if any.
std::optional<std::string> hint_turn_peer(const records::WebRtcMailboxItem& item) {
  return item.transport_hints ? item.transport_hints->turn_peer_id : std::nullopt;
}

// A drained item; an item of class message has its payload read once, up front.
struct DrainedItem {
  records::WebRtcMailboxItem item;
  std::optional<codec::CodecResult<records::MailboxMessagePayload>> payload;
};

// A live call signal's call, the key that signed it and the peer that deposited it.
struct LiveCallKey {
  core::Uuid call_id;
  std::string signer_key;
  std::string sender_peer;
  friend bool operator==(const LiveCallKey&, const LiveCallKey&) = default;
};

enum class LiveCallPart { Offer, End };

// The live call signal a payload holds, when it is an offer or the caller's end of a call
// ("hangup" or "no_answer") as asked.
const records::CallSignal* live_call_part(const records::MailboxMessagePayloadKind& value,
                                          LiveCallPart part) {
  const auto* live = std::get_if<records::MailboxLiveCallSignal>(&value);
  if (live == nullptr) {
    return nullptr;
  }
  const auto& body = live->signal.body;
  const bool offer = std::holds_alternative<records::CallSignalOffer>(body);
  const bool end = std::holds_alternative<records::CallSignalHangup>(body) ||
                   std::holds_alternative<records::CallSignalNoAnswer>(body);
  return (part == LiveCallPart::Offer ? offer : end) ? &live->signal : nullptr;
}

LiveCallKey key_of(const records::CallSignal& signal, std::string sender_peer) {
  return {call_signal_call_id(signal.body), signal.sender_public_key, std::move(sender_peer)};
}

// The calls of the batch's live offers that the same batch also ends: a host that keeps a call's
// offer beside its caller's later end hands both back in one drain, and the offer is then no
// call to ring for. An end counts when it names the offer's call, is signed by the offer's key
// (its signature verifies) and was deposited by the same peer; only ends that match an offer
// are verified.
std::vector<LiveCallKey> calls_ended_in(const std::vector<DrainedItem>& items) {
  std::vector<LiveCallKey> offers;
  std::vector<std::pair<const records::CallSignal*, LiveCallKey>> ends;
  for (const auto& drained : items) {
    auto sender = PeerId::parse(drained.item.sender_peer_id);
    if (!sender || !drained.payload || !*drained.payload) {
      continue;
    }
    const auto& value = (*drained.payload)->value;
    if (const auto* offer = live_call_part(value, LiveCallPart::Offer)) {
      offers.push_back(key_of(*offer, sender->to_string()));
    } else if (const auto* end = live_call_part(value, LiveCallPart::End)) {
      ends.emplace_back(end, key_of(*end, sender->to_string()));
    }
  }
  std::vector<LiveCallKey> out;
  for (auto& [signal, key] : ends) {
    if (std::find(offers.begin(), offers.end(), key) != offers.end() &&
        records::verify_call_signal(*signal)) {
      out.push_back(std::move(key));
    }
  }
  return out;
}

// Whether the payload is a live offer whose call its caller ended in the same drain.
bool offer_ended_in(const std::vector<LiveCallKey>& ended, const std::string& sender_text,
                    const records::MailboxMessagePayloadKind& value) {
  const auto* offer = live_call_part(value, LiveCallPart::Offer);
  if (offer == nullptr || ended.empty()) {
    return false;
  }
  return std::find(ended.begin(), ended.end(), key_of(*offer, sender_text)) != ended.end();
}

class DrainedItems {
 public:
  DrainedItems(NodeContext& ctx, const PeerId& host, std::vector<LiveCallKey> ended)
      : ctx_(ctx), host_text_(host.to_string()), ended_(std::move(ended)) {}

  Task<void> handle(DrainedItem drained) {
    records::WebRtcMailboxItem& item = drained.item;
    const std::optional<std::string> item_id = item.item_id;
    auto sender = PeerId::parse(item.sender_peer_id);
    if (!sender) {
      core::log_debug(kLog, "webrtc mailbox item dropped: invalid sender peer id",
                      {{"bootstrap_peer", host_text_}});
      co_return;
    }
    const std::string sender_text = sender->to_string();
    if (!drained.payload) {
      auto taking =
          take_signal(*sender, sender_text, blob_text(item.signal_blob), hint_turn_peer(item));
      const bool taken = co_await std::move(taking);
      if (taken && item_id) {
        ctx_.state.mailbox.acknowledge(*item_id);
      }
      co_return;
    }
    auto& payload = *drained.payload;
    if (!payload) {
      core::log_debug(kLog, "mailbox message item undecodable",
                      {{"err", payload.error().message()}, {"sender_peer", sender_text}});
      co_return;
    }
    const bool caller_ended = offer_ended_in(ended_, sender_text, payload->value);
    auto taking = std::visit(
        PayloadRouter{*this, *sender, sender_text, payload->value, caller_ended}, payload->value);
    const bool acknowledge = co_await std::move(taking);
    if (acknowledge && item_id) {
      ctx_.state.mailbox.acknowledge(*item_id);
    }
  }

 private:
  struct SenderCheck {
    bool offline_delivery_enabled = false;
    bool sender_bound = false;
  };

  // A WebRTC signal goes through the same admission as a live one; an offer's answer is
  // submitted to the sender once gathered. False when the item must come back later.
  Task<bool> take_signal(const PeerId& sender, const std::string& sender_text,
                         std::string_view blob, std::optional<std::string> turn_peer) {
    auto signal = records::WebRtcSignal::from_json(blob);
    if (!signal) {
      core::log_debug(kLog, "webrtc mailbox item undecodable",
                      {{"err", signal.error().message()}, {"sender_peer", sender_text}});
      co_return false;
    }
    auto evaluating =
        evaluate_inbound_webrtc_signal(ctx_, sender, *signal, std::nullopt,
                                       /*answer_by_submission=*/true, std::move(turn_peer));
    const std::optional<records::WebRtcSignalResponse> response = co_await std::move(evaluating);
    if (response && !response->accepted) {
      core::log_debug(kLog, "webrtc mailbox signal not accepted",
                      {{"session_id", response->session_id.to_string()},
                       {"sender_peer", sender_text},
                       {"reason", response->reason.value_or("")}});
    }
    co_return true;
  }

  // False when the item must come back at a later drain.
  Task<bool> take_request(const PeerId& sender, const std::string& sender_text,
                          const records::DirectRequest& request) {
    auto shared = std::make_shared<const records::DirectRequest>(request);
    auto check = [dir = ctx_.profile_dir, shared, sender_text, clock = &ctx_.clock]() {
      return SenderCheck{offline_delivery_enabled(dir),
                         sender_bound(dir, *shared, sender_text, *clock)};
    };
    auto checking = on_blocking_pool(ctx_, std::move(check));
    const SenderCheck checked = co_await std::move(checking);
    const bool enabled = checked.offline_delivery_enabled;
    const bool bound = checked.sender_bound;
    if (!enabled) {
      if (!in_window(request.created_at, ctx_.clock.wall_now(), kMaxTransitAge,
                     kTransitFutureSkew)) {
        core::log_debug(kLog, "stale mailbox message item ignored: offline delivery disabled",
                        {{"bootstrap_peer", host_text_},
                         {"sender_peer", sender_text},
                         {"message_id", request.message_id}});
        co_return true;
      }
      core::log_info(kLog, "fresh mailbox message accepted as live HTTPS transit",
                     {{"bootstrap_peer", host_text_},
                      {"sender_peer", sender_text},
                      {"message_id", request.message_id},
                      {"max_transit_age_seconds", kMaxTransitAge.count()}});
    }
    if (!bound) {
      // The host could name any peer: a message is bound to its sender only through the
      // envelope's key. Stored, it would credit the wrong peer; it will never pass, so it goes.
      core::log_debug(kLog, "mailbox message item refused: sender peer does not speak for the key",
                      {{"bootstrap_peer", host_text_},
                       {"sender_peer", sender_text},
                       {"message_id", request.message_id}});
      co_return true;
    }
    auto accepting = accept_inbound_envelope(ctx_, sender, request);
    const records::DirectResponse response = co_await std::move(accepting);
    core::log_info(kLog, "mailbox message drained and persisted; depositing receipt",
                   {{"message_id", request.message_id},
                    {"sender_peer", sender_text},
                    {"status", response.status}});
    co_return deposit_delivery_receipt(
        ctx_, sender, response,
        {"mailbox receipt not created: profile locked", "mailbox receipt serialize failed"});
  }

  Task<void> take_receipt(const std::string& sender_text,
                          const records::MailboxDeliveryReceipt& receipt) {
    auto apply = [dir = ctx_.profile_dir, receipt, sender_text, clock = &ctx_.clock]() {
      return apply_receipt(dir, receipt, sender_text, *clock);
    };
    auto applying = on_blocking_pool(ctx_, std::move(apply));
    const ReceiptCheck check = co_await std::move(applying);
    if (check == ReceiptCheck::Rejected) {
      core::log_debug(kLog, "mailbox delivery receipt rejected",
                      {{"message_id", receipt.message_id},
                       {"status", receipt.status},
                       {"reason", receipt.reason.value_or("")},
                       {"sender_peer", sender_text}});
      co_return;
    }
    core::log_info(kLog, "mailbox delivery receipt accepted",
                   {{"message_id", receipt.message_id}, {"sender_peer", sender_text}});
  }

  Task<bool> take_call_item(const PeerId& sender, records::MailboxMessagePayloadKind item,
                            bool caller_ended) {
    auto taking = take_mailbox_call_item(ctx_, sender, std::move(item), caller_ended);
    co_await std::move(taking);
    co_return true;
  }

  Task<bool> take_receipt_item(const std::string& sender_text,
                               const records::MailboxDeliveryReceipt& receipt) {
    auto taking = take_receipt(sender_text, receipt);
    co_await std::move(taking);
    co_return true;
  }

  // One arm per kind of stored message, each returning whether the item is acknowledged once
  // handled: a kind without an arm does not compile.
  struct PayloadRouter {
    DrainedItems& items;
    const PeerId& sender;
    const std::string& sender_text;
    records::MailboxMessagePayloadKind& payload;
    bool caller_ended;

    template <class Other>
    Task<bool> operator()(Other&) const = delete;

    // messaging: the envelope's own acceptance gate
    Task<bool> operator()(records::DirectRequest& request) const {
      return items.take_request(sender, sender_text, request);
    }
    // delivery: a receipt for a message this node deposited
    Task<bool> operator()(records::MailboxDeliveryReceipt& receipt) const {
      return items.take_receipt_item(sender_text, receipt);
    }
    // calls
    Task<bool> operator()(records::MailboxLiveCallSignal&) const {
      return items.take_call_item(sender, std::move(payload), caller_ended);
    }
    Task<bool> operator()(records::CallSignal&) const {
      return items.take_call_item(sender, std::move(payload), caller_ended);
    }
  };

  NodeContext& ctx_;
  std::string host_text_;
  std::vector<LiveCallKey> ended_;
};

}  // namespace

Task<void> handle_drained_mailbox_items(NodeContext& ctx, const PeerId& host,
                                        std::vector<records::WebRtcMailboxItem> items) {
  std::vector<DrainedItem> drained;
  drained.reserve(items.size());
  for (auto& item : items) {
    DrainedItem next{std::move(item), std::nullopt};
    if (next.item.item_class == records::MailboxItemClass::Message) {
      next.payload =
          records::MailboxMessagePayload::deserialize_content(blob_text(next.item.signal_blob));
      core::Bytes().swap(next.item.signal_blob);  // read; not needed again
    }
    drained.push_back(std::move(next));
  }
  DrainedItems handler(ctx, host, calls_ended_in(drained));
  for (auto& item : drained) {
    auto handling = handler.handle(std::move(item));
    co_await std::move(handling);
  }
}

Task<void> route_mailbox_https_job_done(NodeContext& ctx, MailboxHttpsJobDone done) {
  auto applying = apply_mailbox_https_job_done(ctx, std::move(done));
  MailboxHttpsHandoff handoff = co_await std::move(applying);
  if (handoff.settled_signal_session) {
    settle_signal_deposit_of_session(ctx, *handoff.settled_signal_session, handoff.signal_accepted);
  }
  if (!handoff.drained) {
    co_return;
  }
  auto& drained = *handoff.drained;
  auto handling = handle_drained_mailbox_items(ctx, drained.host, std::move(drained.items));
  co_await std::move(handling);
  if (drained.message_drain) {
    auto following = follow_up_message_drain(ctx);
    co_await std::move(following);
  }
}

}  // namespace halvo::p2p
