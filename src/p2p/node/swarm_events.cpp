#include "p2p/node/swarm_events.h"

#include <variant>

#include "p2p/events/connection_events.h"
#include "p2p/events/dial_failure.h"
#include "p2p/events/identify_events.h"
#include "p2p/events/kad_events.h"
#include "p2p/events/listen_events.h"
#include "p2p/events/mdns_events.h"
#include "p2p/events/ping_events.h"
#include "p2p/events/reachability_events.h"
#include "p2p/node/protocol_events.h"

namespace halvo::p2p {
namespace {

Task<void> released_unexamined() {
  co_return;
}

// One arm per swarm event alternative, each handed the event in the variant and returning the
// work to await: an event without an arm does not compile. The event stays in
// handle_swarm_event's frame until that work has finished, so the handlers take it by reference.
struct SwarmEventRouter {
  NodeContext& ctx;

  template <class Other>
  Task<void> operator()(Other&) const = delete;

  Task<void> operator()(libp2p::ConnectionEstablished& event) const {
    return on_connection_established(ctx, event);
  }
  Task<void> operator()(libp2p::ConnectionClosed& event) const {
    return on_connection_closed(ctx, event);
  }
  Task<void> operator()(libp2p::OutgoingConnectionError& event) const {
    return on_dial_failure(ctx, event);
  }
  Task<void> operator()(libp2p::NewListenAddr& event) const {
    return on_new_listen_addr(ctx, event);
  }
  Task<void> operator()(libp2p::ExpiredListenAddr& event) const {
    return on_expired_listen_addr(ctx, event);
  }
  Task<void> operator()(libp2p::ListenerClosed& event) const {
    return on_listener_closed(ctx, event);
  }
  Task<void> operator()(libp2p::IdentifyEvent& event) const {
    return on_identify_event(ctx, event);
  }
  Task<void> operator()(libp2p::PingEvent& event) const { return on_ping_event(ctx, event); }
  Task<void> operator()(libp2p::MdnsEvent& event) const { return on_mdns_event(ctx, event); }
  Task<void> operator()(libp2p::KadEvent& event) const { return on_kad_event(ctx, event); }
  Task<void> operator()(libp2p::RelayClientEvent& event) const {
    return on_relay_client_event(ctx, event);
  }
  Task<void> operator()(libp2p::RequestResponseEvent& event) const {
    return handle_protocol_event(ctx, std::move(event));
  }
  Task<void> operator()(libp2p::DcutrEvent& event) const { return on_dcutr_event(ctx, event); }
  Task<void> operator()(libp2p::AutonatEvent& event) const { return on_autonat_event(ctx, event); }
  // Released unexamined: the swarm has already acted on them.
  Task<void> operator()(libp2p::IncomingConnection&) const { return released_unexamined(); }
  Task<void> operator()(libp2p::IncomingConnectionError&) const { return released_unexamined(); }
  Task<void> operator()(libp2p::ListenerError&) const { return released_unexamined(); }
  Task<void> operator()(libp2p::Dialing&) const { return released_unexamined(); }
  Task<void> operator()(libp2p::NewExternalAddrCandidate&) const { return released_unexamined(); }
};

}  // namespace

Task<void> handle_swarm_event(NodeContext& ctx, libp2p::SwarmEvent event) {
  auto routed = std::visit(SwarmEventRouter{ctx}, event);
  co_await std::move(routed);
}

}  // namespace halvo::p2p
