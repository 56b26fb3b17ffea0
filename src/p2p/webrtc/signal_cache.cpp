/*
 * Keeps one sent signal per session in pending_signals and hands out a copy when its second
 * deposit is due. The two take functions mark the entry before they return the copy, and
 * redeposit_cached_signal then asks the admission and deposits it. The mark stays whatever the
 * outcome, so an entry is not taken again unless cache_sent_signal stores that session anew.
 */
#include "p2p/webrtc/signal_cache.h"

#include <variant>

#include "core/log.h"
#include "p2p/webrtc/signal_deposit.h"
#include "p2p/webrtc/signal_submission.h"
#include "records/webrtc_signal_response.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

bool offer_or_answer(const records::WebRtcSignal& signal) {
  return std::holds_alternative<records::WebRtcSignalOffer>(signal.body) ||
         std::holds_alternative<records::WebRtcSignalAnswer>(signal.body);
}

bool due(const PendingWebRtcSignal& entry, Instant now) {
  // The bound is inclusive: an entry sent at 100 s is due from 120 s on.
  return entry.retries == 0 && now - entry.sent_at >= kSignalRedepositAge;
}

SignalRedeposit mark_redeposited(const core::Uuid& id, PendingWebRtcSignal& entry, Instant now) {
  entry.sent_at = now;
  if (entry.retries < 255) {
    ++entry.retries;
  }
  return SignalRedeposit{id, entry.peer, entry.signal, entry.transport_hints};
}

}  // namespace

void cache_sent_signal(WebRtcRoute& route, const PeerId& peer, const records::WebRtcSignal& signal,
                       std::optional<records::MailboxTransportHints> hints, Instant now) {
  // The whole entry is replaced, so a newer signal of the session starts again with retries 0 and
  // its own sent_at.
  route.pending_signals.insert_or_assign(
      records::webrtc_signal_session(signal.body),
      PendingWebRtcSignal{signal, std::move(hints), now, peer, 0});
}

void settle_cached_signal(WebRtcRoute& route, const core::Uuid& session_id) {
  route.pending_signals.erase(session_id);
}

std::vector<SignalRedeposit> take_due_redeposits(WebRtcRoute& route, Instant now) {
  // Runs before the loop so that no copy is made for a session that is gone or connected; the null
  // test must come before the channel_open read.
  std::erase_if(route.pending_signals, [&](const auto& e) {
    const auto* session = route.session(e.first);
    return session == nullptr || session->shared->channel_open.load();
  });
  std::vector<SignalRedeposit> out;
  for (auto& [id, entry] : route.pending_signals) {
    if (!due(entry, now)) {
      continue;
    }
    // Marked even when its kind keeps it out of the result, so it does not turn up as due on the
    // next tick.
    auto copy = mark_redeposited(id, entry, now);
    if (offer_or_answer(copy.signal)) {
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::optional<SignalRedeposit> take_peer_redeposit(WebRtcRoute& route, const PeerId& peer,
                                                   Instant now) {
  for (auto& [id, entry] : route.pending_signals) {
    if (entry.peer == peer && due(entry, now)) {
      auto copy = mark_redeposited(id, entry, now);
      // Such an entry is already marked and ends the search; another due entry of the peer has to
      // wait for the next call.
      if (!offer_or_answer(copy.signal)) {
        return std::nullopt;
      }
      return copy;
    }
  }
  return std::nullopt;
}

bool redeposit_cached_signal(NodeContext& ctx, const SignalRedeposit& copy,
                             std::string_view log_text) {
  auto& route = webrtc_route(ctx);
  const bool offer = std::holds_alternative<records::WebRtcSignalOffer>(copy.signal.body);
  const SignalIntent intent{
      offer ? WebRtcSignalIntent::RetryOffer : WebRtcSignalIntent::RetryAnswer, 1};
  // A value here means refusal, so a refused copy stops before any host is chosen.
  if (admit_webrtc_signal(route, copy.peer, copy.signal, intent)) {
    return false;
  }
  if (!deposit_webrtc_signal(ctx, copy.peer, copy.signal, intent, copy.transport_hints)) {
    return false;
  }
  log_info(kLog, log_text,
           {{"session_id", copy.session_id.to_string()},
            {"peer_id", copy.peer.to_string()},
            {"retry_attempt", 1},
            {"retry_budget", 1}});
  return true;
}

}  // namespace halvo::p2p
