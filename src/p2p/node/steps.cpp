#include "p2p/node/steps.h"

#include "p2p/bridge/bridge_recovery.h"
#include "p2p/calls/call_expiry.h"
#include "p2p/delivery/outbox_due.h"
#include "p2p/mailbox/mailbox_drain.h"
#include "p2p/node/node_commands.h"
#include "p2p/node/swarm_events.h"
#include "p2p/presence/presence_round.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/webrtc/session_upkeep.h"

namespace halvo::p2p {

NodeSteps NodeSteps::defaults() {
  NodeSteps steps;
  steps.dispatch_node_command = &p2p::dispatch_node_command;
  steps.handle_swarm_event = &p2p::handle_swarm_event;
  steps.has_due_outbox_work = [](NodeContext& ctx) { return p2p::has_due_outbox_work(ctx); };
  steps.reconnect_bootstrap_nodes = &p2p::reconnect_bootstrap_nodes;
  steps.start_kad_refresh = &p2p::start_kad_refresh;
  steps.recover_realtime_bridge = &p2p::recover_realtime_bridge;
  steps.sweep_expired_calls = &p2p::sweep_expired_calls;
  steps.prune_webrtc_sessions = &p2p::prune_webrtc_sessions;
  steps.enter_deep_sleep = &p2p::enter_deep_sleep;
  steps.publish_presence = &p2p::publish_presence;
  steps.probe_presence = &p2p::probe_presence;
  steps.https_presence_fallback = &p2p::https_presence_fallback;
  steps.unpark_outbox_over_webrtc = &p2p::unpark_outbox_over_webrtc;
  steps.drain_mailboxes = &p2p::drain_mailboxes;
  steps.maintain_relay_reservations = &p2p::maintain_relay_reservations;
  return steps;
}

}  // namespace halvo::p2p
