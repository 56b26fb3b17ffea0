// The services the swarm core offers its behaviours (swarm_behaviour.h): its strand, clock,
// connections, limits, ids and events.
#include "libp2p/swarm_behaviour.h"

#include "libp2p/relay_client.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

// Forwards what a behaviour asks for to the swarm's private members, which this class reaches as
// its friend; friendship is not inherited, so derived behaviours need these methods. The const
// methods can still change the swarm, because const does not extend through the swarm_ reference.
void SwarmBehaviour::assert_on_strand() const {
  swarm_.assert_on_strand();
}

const core::Clock& SwarmBehaviour::clock() const {
  return swarm_.clock();
}

bool SwarmBehaviour::swarm_closed() const {
  return swarm_.closed_;
}

std::shared_ptr<SwarmConnection> SwarmBehaviour::newest_connection(const PeerId& peer) const {
  return swarm_.newest_connection(peer);
}

// Null when the id is not in the connection map, so callers must test the result.
std::shared_ptr<SwarmConnection> SwarmBehaviour::connection_state(ConnectionId id) const {
  auto it = swarm_.connections_.find(id);
  return it == swarm_.connections_.end() ? nullptr : it->second;
}

void SwarmBehaviour::touch(SwarmConnection& connection) const {
  swarm_.touch(connection);
}

void SwarmBehaviour::close_connection_with(SwarmConnection& connection, Error cause) const {
  swarm_.close_with(connection, std::move(cause));
}

void SwarmBehaviour::abort_connection_with(SwarmConnection& connection, Error cause) const {
  swarm_.abort_with(connection, std::move(cause));
}

// Draws from the swarm's own counter, which starts at 1: a first call returns 1 and leaves 2. Each
// call uses up an id.
ConnectionId SwarmBehaviour::next_connection_id() const {
  return swarm_.next_connection_id_++;
}

// Drops the swarm's cached protocol list so that a stale one is not offered to later streams; a
// negotiation holding the old list keeps it alive through its shared pointer.
void SwarmBehaviour::protocols_changed() const {
  swarm_.supported_.reset();
}

ListenerId SwarmBehaviour::next_listener_id() const {
  return swarm_.next_listener_id_++;
}

// The swarm's own counter by reference, not a copy, so changes made through it count towards the
// node's limits.
ConnectionCounter& SwarmBehaviour::limits() const {
  return swarm_.counter_;
}

void SwarmBehaviour::establish(std::shared_ptr<Connection> connection, ConnectionId id,
                               ConnectedPoint endpoint) const {
  swarm_.establish(std::move(connection), id, std::move(endpoint));
}

// Not a coroutine itself: it hands back the swarm's task, with the circuit moved into it.
Task<Expected<std::shared_ptr<SwarmConnection>>> SwarmBehaviour::relay_connection(
    CircuitAddress circuit) const {
  return swarm_.relay_connection(std::move(circuit));
}

}  // namespace halvo::libp2p
