#include "p2p/events/ping_events.h"

#include "core/log.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

Task<void> on_ping_event(NodeContext& ctx, const libp2p::PingEvent& event) {
  const auto* failure =
      std::get_if<std::pair<libp2p::PingFailureKind, libp2p::Error>>(&event.result);
  if (failure == nullptr || failure->first == libp2p::PingFailureKind::Unsupported)
    co_return;
  // A reset comes from a peer that is there: it refused this ping stream (a restarted peer's
  // old connection may still hold its one inbound ping stream until that connection is found
  // dead). Closing the fresh connection for it would cut off a peer that just came back.
  if (failure->second.kind() == address::ErrorKind::StreamReset) {
    log_debug(kLog, "ping stream reset by the peer; connection kept",
              {{"peer", event.peer.to_string()}, {"connection", event.connection}});
    co_return;
  }
  log_info(kLog, "ping failed repeatedly; closing dead connection",
           {{"peer", event.peer.to_string()},
            {"connection", event.connection},
            {"error", failure->second.message()}});
  (void)ctx.swarm->close_connection(event.connection);
}

}  // namespace halvo::p2p
