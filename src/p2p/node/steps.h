// The steps the run loop's branches hand their work to, as one table of callables. defaults()
// names the real handlers of each domain; a test or a benchmark replaces single entries to
// watch or stand in for them. Every step runs on the node strand and may suspend (awaiting the
// blocking pool), but no two steps overlap.
#pragma once

#include <functional>

#include "libp2p/swarm_event.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

struct NodeSteps {
  using Step = std::function<Task<void>(NodeContext&)>;

  std::function<Task<void>(NodeContext&, NodeCommand)> dispatch_node_command;
  std::function<Task<void>(NodeContext&, libp2p::SwarmEvent)> handle_swarm_event;
  std::function<Task<bool>(NodeContext&)> has_due_outbox_work;
  // Watchdog.
  Step reconnect_bootstrap_nodes;
  Step start_kad_refresh;
  // Bridge.
  Step recover_realtime_bridge;
  // Maintenance.
  Step sweep_expired_calls;
  Step prune_webrtc_sessions;
  Step enter_deep_sleep;
  std::function<Task<void>(NodeContext&, bool force)> publish_presence;
  Step probe_presence;
  Step https_presence_fallback;
  Step unpark_outbox_over_webrtc;
  // Maintenance and mailbox.
  std::function<Task<void>(NodeContext&, bool include_messages, bool urgent)> drain_mailboxes;
  // Relay.
  std::function<Task<void>(NodeContext&, bool force, bool background_idle)>
      maintain_relay_reservations;

  [[nodiscard]] static NodeSteps defaults();
};

}  // namespace halvo::p2p
