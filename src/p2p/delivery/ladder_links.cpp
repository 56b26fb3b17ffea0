/*
 * Gives the route ladder its way into the node: callbacks that wrap an ask and its reply sender in
 * a command and queue it, beside functions that name a few enumerations as text. The LAN question
 * alone is answered on the spot, from the published tables. Each callback holds its own copies of
 * what it needs, so the set stays usable after node_ladder_links has returned.
 */
#include "p2p/delivery/ladder_links.h"

#include <array>

#include "p2p/delivery/chat_route_state.h"

namespace halvo::p2p {

std::string_view webrtc_defer_reason_name(WebRtcDeferReason reason) noexcept {
  switch (reason) {
    case WebRtcDeferReason::Cooldown:
      return "Cooldown";
    case WebRtcDeferReason::BudgetExhausted:
      return "BudgetExhausted";
    case WebRtcDeferReason::AttemptWindowElapsed:
      return "AttemptWindowElapsed";
  }
  // Reached only by a value outside the enumeration, such as a cast integer. The switch has no
  // default, so a compiler can warn about an enumerator added without a name.
  return "Cooldown";
}

std::string_view bridge_delivery_error_name(BridgeDeliveryError error) noexcept {
  return records::bridge_delivery_error_wire_text(error);
}

std::string_view mailbox_mode_name(MailboxMode mode) noexcept {
  switch (mode) {
    case MailboxMode::HttpsTransit:
      return "https_transit";
    case MailboxMode::OfflineStoreAndForward:
      return "offline_store_and_forward";
    case MailboxMode::SignalingEphemeral:
      return "signaling_ephemeral";
  }
  return "https_transit";
}

LadderLinks node_ladder_links(core::Sender<NodeCommand> commands,
                              std::shared_ptr<const NodePublishedTables> published) {
  LadderLinks links;
  links.post = [commands](NodeCommand command) { return commands.send(std::move(command)); };
  links.send_webrtc_direct = [commands](WebRtcDirectAsk ask,
                                        core::ReplySender<WebRtcDirectOutcome> r) {
    // The command's fields are filled by position, reply sender first, so a change to their order
    // in the command has to be followed here.
    return commands.send(SendWebRtcDirect{std::move(r), std::move(ask.addrs),
                                          std::move(ask.request), std::move(ask.peer),
                                          ask.existing_only});
  };
  links.send_over_open_route = [commands](OpenRouteAsk ask,
                                          core::ReplySender<WebRtcDirectOutcome> over_webrtc,
                                          DirectReply connected) {
    return commands.send(SendOverOpenRoute{std::move(over_webrtc), std::move(connected),
                                           std::move(ask.request), std::move(ask.peer)});
  };
  links.send_via_realtime_bridge = [commands](BridgeSendAsk ask,
                                              core::ReplySender<BridgeSendOutcome> r) {
    return commands.send(
        SendViaRealtimeBridge{std::move(r), std::move(ask.request), std::move(ask.peer)});
  };
  // The node publishes its connections' routes; the question needs no trip through the node.
  links.query_live_lan_route = [commands, published](PeerId peer, core::ReplySender<bool> r) {
    // The shared pointer keeps the tables readable after the node has stopped, so without this
    // test the link would go on answering from them.
    if (commands.is_closed())
      return false;
    // Sent before the link returns, so await_answer finds the value at its first look and sets no
    // timer.
    r.send(published && has_live_lan_route(*published, peer));
    return true;
  };
  links.query_webrtc_route = [commands](PeerId peer, core::ReplySender<std::uint8_t> r) {
    return commands.send(QueryWebRtcRoute{std::move(r), std::move(peer)});
  };
  links.query_https_mailbox_route = [commands](core::ReplySender<bool> r) {
    return commands.send(QueryHttpsMailboxRoute{std::move(r)});
  };
  links.deposit_mailbox_message = [commands](MailboxDepositAsk ask, MailboxDepositReply r) {
    return commands.send(DepositMailboxMessage{std::move(r), std::move(ask.message_id),
                                               std::move(ask.request), std::move(ask.peer),
                                               ask.drain_number, ask.attempt, ask.mode});
  };
  return links;
}

}  // namespace halvo::p2p
