/*
 * Routes one NodeCommand to the function of its family: the variant's index is switched on against
 * positions worked out at compile time, and the matching alternative is handed over. One entry
 * point supplies the default steps and the other takes them from its caller, so both run the same
 * switch. Arms that are coroutines are awaited, so the dispatch ends only after such an arm has
 * ended; the others finish within their call.
 */
#include "p2p/dispatch/node_commands.h"

#include <type_traits>

#include "p2p/bridge/bridge_recovery.h"
#include "p2p/calls/call_ice_servers.h"
#include "p2p/calls/call_signal_delivery.h"
#include "p2p/dispatch/dial_commands.h"
#include "p2p/dispatch/direct_message_commands.h"
#include "p2p/dispatch/file_chunk_commands.h"
#include "p2p/dispatch/https_helper_results.h"
#include "p2p/dispatch/lifecycle_commands.h"
#include "p2p/dispatch/parked_work.h"
#include "p2p/dispatch/protocol_requests.h"
#include "p2p/dispatch/read_receipt_send.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/handlers/chat_restore_service.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/relay_maintenance.h"

namespace halvo::p2p {
namespace {

// The position of T among the alternatives of NodeCommand.
template <class T, std::size_t I = 0>
constexpr std::size_t command_index() {
  // The search walks the alternatives from I = 0: for a type at position 2, I = 0 and I = 1
  // recurse and I = 2 returns 2. The branch has to be if constexpr, because the recursion is then
  // not instantiated once the type is found. A type that is no alternative runs past the end and
  // fails to compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, NodeCommand>, T>) {
    return I;
  } else {
    return command_index<T, I + 1>();
  }
}
// Being constexpr, the value can serve as a case label; two arms for one command would give equal
// labels, which the compiler rejects.
template <class T>
constexpr std::size_t index_of = command_index<T>();

}  // namespace

DispatchSteps DispatchSteps::defaults() {
  DispatchSteps steps;
  steps.reconnect_bootstrap_nodes = &p2p::reconnect_bootstrap_nodes;
  steps.recover_realtime_bridge = &p2p::recover_realtime_bridge;
  steps.maintain_relay_reservations = &p2p::run_relay_reservation_upkeep;
  return steps;
}

Task<void> dispatch_node_command(NodeContext& ctx, NodeCommand command) {
  // Built once, on the first dispatch, and kept until the program exits, so the reference passed
  // on stays valid while the awaited arm is suspended.
  static const DispatchSteps kDefaults = DispatchSteps::defaults();
  co_await dispatch_node_command_with(ctx, std::move(command), kDefaults);
}

// Runs the arm of one command. The steps are held by reference, so the caller must keep them alive
// until the task has finished, whereas the command is taken by value and lives in the coroutine's
// own frame.
Task<void> dispatch_node_command_with(NodeContext& ctx, NodeCommand command,
                                      const DispatchSteps& steps) {
  // A change in the number of commands stops the build here. The assertion counts alternatives,
  // not arms: the number has to be raised together with a new case, since a command without one
  // falls to the default and is dropped silently.
  static_assert(std::variant_size_v<NodeCommand> == 34, "every command has its arm below");
  // The std::get in an arm cannot throw std::bad_variant_access, because the label has already
  // matched the alternative held; moving from the command leaves its index unchanged.
  switch (command.index()) {
    case index_of<Shutdown>:  // the run loop acts on it before dispatch
      break;
    case index_of<DialAddress>:
      dial_address(ctx, std::get<DialAddress>(std::move(command)));
      break;
    case index_of<ProbeBootstrapNode>:
      probe_bootstrap_node(ctx, std::get<ProbeBootstrapNode>(std::move(command)));
      break;
    case index_of<RefreshPresence>: {
      // Nothing for the node itself or a peer that is not a verified contact.
      auto asking = request_contact_presence_status(ctx, std::get<RefreshPresence>(command).peer);
      (void)co_await std::move(asking);
      break;
    }
    case index_of<RefreshRelayReservations>: {
      // Answered with the attempts the round started, PeerNotReachable if the round ends in an
      // exception.
      ReplyOnce<core::Result<std::uint64_t>> reply(
          std::move(std::get<RefreshRelayReservations>(command).reply));
      // The reply is out of the command by now and owned by this frame, so an exception from the
      // round destroys it unanswered, and that is what gives the asker the failure.
      auto round =
          steps.maintain_relay_reservations(ctx, /*force=*/true, /*background_idle=*/false);
      const std::uint64_t started = co_await std::move(round);
      reply.answer(core::Result<std::uint64_t>{started});
      break;
    }
    case index_of<RequestBootstrapCatalog>:
      co_await request_bootstrap_catalog(ctx,
                                         std::get<RequestBootstrapCatalog>(std::move(command)));
      break;
    case index_of<SendDevicePairRequest>:
      co_await send_device_pair_request(ctx, std::get<SendDevicePairRequest>(std::move(command)));
      break;
    case index_of<SendDeviceSyncRequest>:
      co_await send_device_sync_request(ctx, std::get<SendDeviceSyncRequest>(std::move(command)));
      break;
    case index_of<SendChatRestoreRequest>:
      co_await send_chat_restore_request(ctx, std::get<SendChatRestoreRequest>(std::move(command)));
      break;
    case index_of<RequestTurnCredentials>:
      co_await request_turn_credentials(ctx, std::get<RequestTurnCredentials>(std::move(command)));
      break;
    case index_of<SetBackgrounded>:
      co_await set_backgrounded(ctx, steps, std::get<SetBackgrounded>(command).backgrounded);
      break;
    case index_of<ReconnectAndRecoverBridge>:
      co_await reconnect_and_recover_bridge(ctx, steps);
      break;
    case index_of<RecoverBridge>:
      co_await recover_bridge_if_unlocked(ctx, steps);
      break;
    case index_of<IdleRoundAlarm>: {
      auto opening = open_idle_round_on_alarm(ctx, steps);
      co_await std::move(opening);
      break;
    }
    case index_of<SendReadReceipts>:
      co_await send_read_receipts(ctx, std::get<SendReadReceipts>(std::move(command)));
      break;
    case index_of<SendDirectMessage>:
      co_await send_direct_message(ctx, std::get<SendDirectMessage>(std::move(command)));
      break;
    case index_of<SendDirectMessageIfConnected>:
      send_direct_message_if_connected(ctx,
                                       std::get<SendDirectMessageIfConnected>(std::move(command)));
      break;
    case index_of<ExportBootstrapCatalog>:
      co_await export_bootstrap_catalog(ctx, std::get<ExportBootstrapCatalog>(std::move(command)));
      break;
    case index_of<SendFileChunkRequest>:
      co_await send_file_chunk_request(ctx, std::get<SendFileChunkRequest>(std::move(command)));
      break;
    case index_of<SendWebRtcDirect>:
      co_await send_webrtc_direct(ctx, std::get<SendWebRtcDirect>(std::move(command)));
      break;
    case index_of<QueryWebRtcRoute>:
      query_webrtc_route(ctx, std::get<QueryWebRtcRoute>(std::move(command)));
      break;
    case index_of<WebRtcSessionEventBox>:
      co_await handle_webrtc_session_event(ctx,
                                           std::get<WebRtcSessionEventBox>(std::move(command)));
      break;
    case index_of<DepositMailboxMessage>:
      co_await deposit_mailbox_command(ctx, std::get<DepositMailboxMessage>(std::move(command)));
      break;
    case index_of<QueryHttpsMailboxRoute>:
      query_https_mailbox_route(ctx, std::get<QueryHttpsMailboxRoute>(std::move(command)));
      break;
    case index_of<SendCallSignal>:
      co_await send_call_signal(ctx, std::get<SendCallSignal>(std::move(command)));
      break;
    case index_of<CancelCallSignals>:
      cancel_call_signals(ctx, std::get<CancelCallSignals>(command).call_id);
      break;
    case index_of<RequestRouteHints>: {
      // A reference into the command, not a copy: it stays good across the co_await below because
      // this arm does not move the command.
      const PeerId& target = std::get<RequestRouteHints>(command).peer;
      (void)ctx.swarm->kademlia().get_closest_peers(target);
      // What the closest-peers call returned is discarded, so the hint request goes out without
      // depending on it.
      auto hinting = request_route_hints(ctx, target);
      co_await std::move(hinting);
      break;
    }
    case index_of<HttpsPresenceDone>:
      apply_https_presence_done(ctx, std::get<HttpsPresenceDone>(std::move(command)));
      break;
    case index_of<HttpsRouteQueryDone>: {
      auto applying =
          apply_https_route_query_done(ctx, std::get<HttpsRouteQueryDone>(std::move(command)));
      co_await std::move(applying);
      break;
    }
    case index_of<MailboxHttpsJobDone>: {
      auto applying =
          apply_mailbox_https_job_done(ctx, std::get<MailboxHttpsJobDone>(std::move(command)));
      co_await std::move(applying);
      break;
    }
    case index_of<GetCallIceServers>: {
      auto asking = get_call_ice_servers(ctx, std::get<GetCallIceServers>(std::move(command)));
      co_await std::move(asking);
      break;
    }
    case index_of<CallMediaTurnCredentialsDone>:
      call_media_turn_credentials_done(ctx,
                                       std::get<CallMediaTurnCredentialsDone>(std::move(command)));
      break;
    case index_of<ReportCallMediaIceOutcome>:
      report_call_media_ice_outcome(ctx, std::get<ReportCallMediaIceOutcome>(command));
      break;
    case index_of<DecideChatRestoreConsent>:
      decide_chat_restore_consent(ctx, std::get<DecideChatRestoreConsent>(std::move(command)));
      break;
    // Reached when the index matches no label, which includes a variant left valueless by an
    // exception, whose index is std::variant_npos.
    default:
      break;
  }
}

}  // namespace halvo::p2p
