#include "p2p/node/node_commands.h"

#include <variant>

#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/calls/call_ice_servers.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/chat_restore/chat_restore_service.h"
#include "p2p/dispatch/dial_commands.h"
#include "p2p/dispatch/direct_message_commands.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/dispatch/lifecycle_commands.h"
#include "p2p/dispatch/read_receipt_send.h"
#include "p2p/dispatch/return_dials.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/handlers/bridge_chttp_done.h"
#include "p2p/handlers/profile_exchange.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/node/drained_mailbox_items.h"
#include "p2p/node/webrtc_session_events.h"
#include "p2p/presence/https_helper_results.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/relay_maintenance.h"

namespace halvo::p2p {
namespace {

Task<void> done() {
  co_return;
}

// RefreshRelayReservations: answered with the attempts the round started, PeerNotReachable if
// the round ends in an exception.
Task<void> refresh_relay_reservations(NodeContext& ctx, const DispatchSteps& steps,
                                      RefreshRelayReservations command) {
  ReplyOnce<core::Result<std::uint64_t>> reply(std::move(command.reply));
  auto round = steps.maintain_relay_reservations(ctx, /*force=*/true, /*background_idle=*/false);
  const std::uint64_t started = co_await std::move(round);
  reply.answer(core::Result<std::uint64_t>{started});
}

// IdleRoundAlarm: in the background, a new idle round (node/lifecycle_commands.h).
Task<void> idle_round_alarm(NodeContext& ctx, const DispatchSteps& steps) {
  auto opening = open_idle_round_on_alarm(ctx, steps);
  co_await std::move(opening);
}

// RefreshPresence: nothing for the node itself or a peer that is not a verified contact.
Task<void> refresh_presence(NodeContext& ctx, RefreshPresence command) {
  auto asking = request_contact_presence_status(ctx, command.peer);
  (void)co_await std::move(asking);
}

Task<void> dial_new_contact(NodeContext& ctx, DialAddedContact command) {
  auto dialling = dial_contact_once(ctx, std::move(command.peer), "contact_added");
  (void)co_await std::move(dialling);
}

Task<void> route_hints(NodeContext& ctx, RequestRouteHints command) {
  const PeerId& target = command.peer;
  (void)ctx.swarm->kademlia().get_closest_peers(target);
  auto hinting = request_route_hints(ctx, target);
  co_await std::move(hinting);
}

// One arm per NodeCommand alternative, each handed the command in the variant and returning the
// work to await: a command without an arm, or one that would only convert to another arm's
// type, does not compile. An arm that does its work at once returns done(); a coroutine it
// returns has taken the command by value already.
struct CommandRouter {
  NodeContext& ctx;
  const DispatchSteps& steps;

  template <class Other>
  Task<void> operator()(Other&) const = delete;

  // The run loop acts on it before dispatch.
  Task<void> operator()(Shutdown&) const { return done(); }
  Task<void> operator()(DialAddress& command) const {
    dial_address(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(ProbeBootstrapNode& command) const {
    probe_bootstrap_node(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(RefreshPresence& command) const {
    return refresh_presence(ctx, std::move(command));
  }
  Task<void> operator()(DialAddedContact& command) const {
    return dial_new_contact(ctx, std::move(command));
  }
  Task<void> operator()(RefreshRelayReservations& command) const {
    return refresh_relay_reservations(ctx, steps, std::move(command));
  }
  Task<void> operator()(RequestBootstrapCatalog& command) const {
    return request_bootstrap_catalog(ctx, std::move(command));
  }
  Task<void> operator()(SendDevicePairRequest& command) const {
    return send_device_pair_request(ctx, std::move(command));
  }
  Task<void> operator()(SendDeviceSyncRequest& command) const {
    return send_device_sync_request(ctx, std::move(command));
  }
  Task<void> operator()(SendChatRestoreRequest& command) const {
    return send_chat_restore_request(ctx, std::move(command));
  }
  Task<void> operator()(RequestTurnCredentials& command) const {
    return request_turn_credentials(ctx, std::move(command));
  }
  Task<void> operator()(SetBackgrounded& command) const {
    return set_backgrounded(ctx, steps, command.backgrounded);
  }
  Task<void> operator()(ReconnectAndRecoverBridge&) const {
    return reconnect_and_recover_bridge(ctx, steps);
  }
  Task<void> operator()(WayOutRestored&) const { return restore_way_out(ctx, steps); }
  Task<void> operator()(RecoverBridge&) const { return recover_bridge_if_unlocked(ctx, steps); }
  Task<void> operator()(IdleRoundAlarm&) const { return idle_round_alarm(ctx, steps); }
  Task<void> operator()(SendViaRealtimeBridge& command) const {
    send_via_realtime_bridge(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(RetryBridgeFrame& command) const {
    if (command.request)
      submit_bridge_request(ctx, std::move(*command.request));
    return done();
  }
  Task<void> operator()(WithdrawBridgeRegistrations&) const {
    withdraw_bridge_registrations(ctx);
    return done();
  }
  Task<void> operator()(BridgeChttpDone& command) const {
    return bridge_chttp_done(ctx, std::move(command));
  }
  Task<void> operator()(SendProfileCardRequest& command) const {
    return send_profile_card_request(ctx, std::move(command));
  }
  Task<void> operator()(SendProfileAvatarRequest& command) const {
    return send_profile_avatar_request(ctx, std::move(command));
  }
  Task<void> operator()(ProfileAnswerArrived& command) const {
    return apply_profile_answer(ctx, std::move(command));
  }
  Task<void> operator()(SendReadReceipts& command) const {
    return send_read_receipts(ctx, std::move(command));
  }
  Task<void> operator()(SendDirectMessage& command) const {
    return send_direct_message(ctx, std::move(command));
  }
  Task<void> operator()(SendDirectMessageIfConnected& command) const {
    send_direct_message_if_connected(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(SendOverOpenRoute& command) const {
    send_over_open_route(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(ExportBootstrapCatalog& command) const {
    return export_bootstrap_catalog(ctx, std::move(command));
  }
  Task<void> operator()(SendFileChunkRequest& command) const {
    return send_file_chunk_request(ctx, std::move(command));
  }
  Task<void> operator()(SendWebRtcDirect& command) const {
    return send_webrtc_direct(ctx, std::move(command));
  }
  Task<void> operator()(QueryWebRtcRoute& command) const {
    query_webrtc_route(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(WebRtcSessionEventBox& command) const {
    return handle_webrtc_session_event(ctx, std::move(command));
  }
  Task<void> operator()(DepositMailboxMessage& command) const {
    return deposit_mailbox_command(ctx, std::move(command));
  }
  Task<void> operator()(QueryHttpsMailboxRoute& command) const {
    query_https_mailbox_route(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(SendCallSignal& command) const {
    return send_call_signal(ctx, std::move(command));
  }
  Task<void> operator()(CancelCallSignals& command) const {
    cancel_call_signals(ctx, command.call_id);
    return done();
  }
  Task<void> operator()(RequestRouteHints& command) const {
    return route_hints(ctx, std::move(command));
  }
  Task<void> operator()(HttpsPresenceDone& command) const {
    apply_https_presence_done(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(HttpsRouteQueryDone& command) const {
    return apply_https_route_query_done(ctx, std::move(command));
  }
  Task<void> operator()(MailboxHttpsJobDone& command) const {
    return route_mailbox_https_job_done(ctx, std::move(command));
  }
  Task<void> operator()(GetCallIceServers& command) const {
    return get_call_ice_servers(ctx, std::move(command));
  }
  Task<void> operator()(CallMediaTurnCredentialsDone& command) const {
    call_media_turn_credentials_done(ctx, std::move(command));
    return done();
  }
  Task<void> operator()(ReportCallMediaIceOutcome& command) const {
    report_call_media_ice_outcome(ctx, command);
    return done();
  }
  Task<void> operator()(DecideChatRestoreConsent& command) const {
    decide_chat_restore_consent(ctx, std::move(command));
    return done();
  }
};

}  // namespace

Task<void> dispatch_node_command(NodeContext& ctx, NodeCommand command) {
  static const DispatchSteps kDefaults = DispatchSteps::defaults();
  co_await dispatch_node_command_with(ctx, std::move(command), kDefaults);
}

Task<void> dispatch_node_command_with(NodeContext& ctx, NodeCommand command,
                                      const DispatchSteps& steps) {
  // The command stays in this frame until its arm's work has finished.
  auto routed = std::visit(CommandRouter{ctx, steps}, command);
  co_await std::move(routed);
}

}  // namespace halvo::p2p
