/*
 * Fills each maintenance step with the node's own operation; a step left empty would throw
 * std::bad_function_call when an arm calls it.
 */
#include "p2p/dispatch/dispatch_steps.h"

#include "p2p/bridge/bridge_recovery.h"
#include "p2p/relays/relay_maintenance.h"

namespace halvo::p2p {

DispatchSteps DispatchSteps::defaults() {
  DispatchSteps steps;
  steps.reconnect_bootstrap_nodes = &p2p::reconnect_bootstrap_nodes;
  steps.recover_realtime_bridge = &p2p::recover_realtime_bridge;
  steps.maintain_relay_reservations = &p2p::run_relay_reservation_upkeep;
  return steps;
}

}  // namespace halvo::p2p
