#include "p2p/events/swarm_events.h"

#include <type_traits>

#include "p2p/events/connection_events.h"
#include "p2p/events/dial_failure.h"
#include "p2p/events/identify_events.h"
#include "p2p/events/kad_events.h"
#include "p2p/events/listen_events.h"
#include "p2p/events/mdns_events.h"
#include "p2p/events/ping_events.h"
#include "p2p/events/reachability_events.h"
#include "p2p/handlers/protocol_events.h"

namespace halvo::p2p {

Task<void> handle_swarm_event(NodeContext& ctx, libp2p::SwarmEvent event) {
  using namespace libp2p;
  if (auto* established = std::get_if<ConnectionEstablished>(&event)) {
    co_await on_connection_established(ctx, *established);
  } else if (auto* closed = std::get_if<ConnectionClosed>(&event)) {
    co_await on_connection_closed(ctx, *closed);
  } else if (auto* failure = std::get_if<OutgoingConnectionError>(&event)) {
    co_await on_dial_failure(ctx, *failure);
  } else if (auto* new_addr = std::get_if<NewListenAddr>(&event)) {
    co_await on_new_listen_addr(ctx, *new_addr);
  } else if (auto* expired_addr = std::get_if<ExpiredListenAddr>(&event)) {
    co_await on_expired_listen_addr(ctx, *expired_addr);
  } else if (auto* listener_closed = std::get_if<ListenerClosed>(&event)) {
    co_await on_listener_closed(ctx, *listener_closed);
  } else if (auto* identify = std::get_if<IdentifyEvent>(&event)) {
    co_await on_identify_event(ctx, *identify);
  } else if (auto* ping = std::get_if<PingEvent>(&event)) {
    co_await on_ping_event(ctx, *ping);
  } else if (auto* mdns = std::get_if<MdnsEvent>(&event)) {
    co_await on_mdns_event(ctx, *mdns);
  } else if (auto* kad = std::get_if<KadEvent>(&event)) {
    co_await on_kad_event(ctx, *kad);
  } else if (auto* relay = std::get_if<RelayClientEvent>(&event)) {
    co_await on_relay_client_event(ctx, *relay);
  } else if (auto* protocol = std::get_if<RequestResponseEvent>(&event)) {
    co_await handle_protocol_event(ctx, std::move(*protocol));
  } else if (auto* dcutr = std::get_if<DcutrEvent>(&event)) {
    co_await on_dcutr_event(ctx, *dcutr);
  } else if (auto* autonat = std::get_if<AutonatEvent>(&event)) {
    co_await on_autonat_event(ctx, *autonat);
  }
  // IncomingConnection, IncomingConnectionError, ListenerError, Dialing and
  // NewExternalAddrCandidate are released unexamined.
}

}  // namespace halvo::p2p
