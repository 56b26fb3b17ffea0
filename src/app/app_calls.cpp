/*
 * Carries call commands to the two places that handle them. Starting, answering, ending and
 * expiring a call go straight to the application state, while signals, ICE server requests and
 * media outcomes are posted to the active profile's node as commands. Where an answer is needed, a
 * reply slot travels with the command and the calling thread waits on it for a limited time. The
 * node is fetched from the state anew for each command, since there may be none.
 */
#include "app/app_calls.h"

#include "p2p/calls/inbound_call_signals.h"
#include "p2p/node/runtime.h"

namespace halvo::app {

// The media log is placed by the base data folder as it is at construction, not by the active
// profile's folder.
AppCalls::AppCalls(AppState& state)
    : state_(state), media_log_(state.base_data_dir(), state.clock()) {}

std::optional<p2p::ActiveCall> AppCalls::current_call() const {
  return state_.current_call();
}

core::Result<p2p::ActiveCall> AppCalls::begin_outbound_call(std::string call_id,
                                                            std::string chat_id,
                                                            std::string peer_public_key,
                                                            std::string device_peer_id) {
  return state_.begin_outbound_call(std::move(call_id), std::move(chat_id),
                                    std::move(peer_public_key), std::move(device_peer_id));
}

core::Result<p2p::ActiveCall> AppCalls::answer_call(std::string_view call_id) {
  return state_.answer_call(call_id);
}

core::Result<p2p::FinishedCall> AppCalls::hangup_call(std::string_view call_id) {
  return state_.hangup_call(call_id);
}

core::Result<p2p::FinishedCall> AppCalls::reject_call(std::string_view call_id) {
  return state_.reject_call(call_id);
}

core::Result<p2p::FinishedCall> AppCalls::end_call(std::string_view call_id,
                                                   p2p::CallEndReason reason) {
  return state_.end_call(call_id, reason);
}

core::Result<p2p::ActiveCall> AppCalls::record_call_offer(std::string_view call_id,
                                                          std::string device_peer_id) {
  return state_.record_call_offer(call_id, std::move(device_peer_id));
}

// The state is given the time from its own clock, the one clock() hands out, so both go by the
// same time.
std::optional<p2p::FinishedCall> AppCalls::expire_stale_call() {
  return state_.expire_stale_call(state_.clock().wall_now());
}

core::Result<records::CallSignalAck> AppCalls::send_call_signal(
    address::PeerId peer, std::vector<address::Multiaddr> routes, records::CallSignal signal,
    std::chrono::milliseconds wait) {
  // The shared pointer is held for the whole wait, which keeps the node object alive even if the
  // state lets go of it meanwhile.
  std::shared_ptr<p2p::P2pRuntime> runtime = state_.p2p_runtime();
  if (!runtime) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Taken now because `signal` is moved into the command below, while the id is still needed if
  // the wait ends without an answer.
  const core::Uuid call_id = p2p::call_signal_call_id(signal.body);
  auto [reply, slot] = core::make_reply_slot<core::Result<records::CallSignalAck>>();
  // A refused post left nothing with the node, so there is nothing to cancel on this path.
  if (!runtime->post(p2p::SendCallSignal{std::move(reply), std::move(routes), std::move(signal),
                                         std::move(peer)})) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Two layers: the outer one is empty when no answer came, the inner one is the node's own
  // result, either an acknowledgement or an error.
  auto answer = slot.wait_for(wait);
  if (!answer) {
    // Nobody waits for this call's signals any more; the node drops what it still holds and
    // leaves a missed-call notice for an offer that never arrived.
    (void)runtime->post(p2p::CancelCallSignals{call_id});
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  return std::move(*answer);
}

void AppCalls::submit_call_signal(address::PeerId peer, std::vector<address::Multiaddr> routes,
                                  records::CallSignal signal) {
  // Sent without a reply slot, so nobody waits: with no node, or with a refused post, the signal
  // is dropped silently.
  if (std::shared_ptr<p2p::P2pRuntime> runtime = state_.p2p_runtime()) {
    (void)runtime->post(
        p2p::SendCallSignal{std::nullopt, std::move(routes), std::move(signal), std::move(peer)});
  }
}

// Has three outcomes: an error when there is no node, the post is refused or the node reports one;
// success with no list when no answer came; success with the node's list, which may be empty.
core::Result<std::optional<std::vector<p2p::IceServerEntry>>> AppCalls::call_ice_servers(
    address::PeerId peer) {
  std::shared_ptr<p2p::P2pRuntime> runtime = state_.p2p_runtime();
  if (!runtime) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  auto [reply, slot] = core::make_reply_slot<core::Result<std::vector<p2p::IceServerEntry>>>();
  if (!runtime->post(p2p::GetCallIceServers{std::move(reply), std::move(peer)})) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  auto answer = slot.wait_for(api::kCallIceServersWait);
  // No answer is not a failure here, unlike in send_call_signal: the caller gets an empty optional
  // and can tell it from an empty list.
  if (!answer) {
    return std::optional<std::vector<p2p::IceServerEntry>>{};
  }
  if (!*answer) {
    return core::fail(answer->error());
  }
  return std::optional<std::vector<p2p::IceServerEntry>>{std::move(**answer)};
}

void AppCalls::report_call_media_ice_outcome(address::PeerId peer, core::Uuid call_id,
                                             bool connected) {
  // The outcome is only a report, so it is lost without notice when no node takes it.
  if (std::shared_ptr<p2p::P2pRuntime> runtime = state_.p2p_runtime()) {
    (void)runtime->post(p2p::ReportCallMediaIceOutcome{std::move(peer), call_id, connected});
  }
}

void AppCalls::append_call_media_diagnostic(std::string_view level, std::string_view message) {
  media_log_.append(level, message);
}

}  // namespace halvo::app
