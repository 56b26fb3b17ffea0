// A node context for the swarm-event handler tests: a real (unconnected) swarm's strand, a real
// profile database, the blocking pool and virtual time; each event is handed to
// handle_swarm_event and the test reads back the outbox wakes and the UI events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/swarm.h"
#include "p2p/handler_fixture.h"
#include "p2p/loop_fixture.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {

class SwarmEventFixture : public NodeContextFixture {
 protected:
  SwarmEventFixture();

  // A fresh node state knowing these bootstrap peers.
  void make_node(const std::vector<PeerId>& bootstrap);
  // Hands the event to handle_swarm_event and runs the strand until the handler ends (10 s at
  // most, a failure then).
  void run(libp2p::SwarmEvent event);
  // Runs one node coroutine (made by `make`) on the strand the same way.
  void run_task(const std::function<Task<void>()>& make);
  // The peers whose outbox rows were woken since the last call.
  std::vector<PeerId> wakes();
  // A pending outbox row in a direct chat with the contact.
  void add_pending_row(const std::string& contact, const std::string& chat);

  std::shared_ptr<FakeProfile> profile_ = std::make_shared<FakeProfile>();
};

}  // namespace halvo::p2p::testing
