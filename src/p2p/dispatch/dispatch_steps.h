// The maintenance operations the command arms start (a bootstrap reconnect, the realtime
// bridge's recovery, a relay reservation round), in one replaceable set so that a test can
// stand in for them. The command router (node/node_commands.h) hands them to the arms.
#pragma once

#include <cstdint>
#include <functional>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// The maintenance operations the arms start, replaceable by a test.
struct DispatchSteps {
  std::function<Task<void>(NodeContext&)> reconnect_bootstrap_nodes;
  std::function<Task<void>(NodeContext&)> recover_realtime_bridge;
  // Answers the number of reservation attempts the round started.
  std::function<Task<std::uint64_t>(NodeContext&, bool force, bool background_idle)>
      maintain_relay_reservations;

  [[nodiscard]] static DispatchSteps defaults();
};

}  // namespace halvo::p2p
