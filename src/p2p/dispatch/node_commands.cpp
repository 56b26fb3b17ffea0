#include "p2p/dispatch/node_commands.h"

namespace halvo::p2p {

Task<void> dispatch_node_command(NodeContext&, NodeCommand) {
  co_return;
}

}  // namespace halvo::p2p
