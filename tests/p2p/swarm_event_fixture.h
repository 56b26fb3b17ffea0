// A node context for the swarm-event handler tests: a real (unconnected) swarm's strand, a real
// profile database, the blocking pool and virtual time; each event is handed to
// handle_swarm_event and the test reads back the outbox wakes and the UI events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/channel.h"
#include "libp2p/swarm.h"
#include "p2p/loop_fixture.h"
#include "p2p/node/clock_skew.h"
#include "p2p/node/commands.h"
#include "p2p/node/context.h"
#include "p2p/node_fixture.h"
#include "storage/store_pool.h"

namespace halvo::p2p::testing {

class SwarmEventFixture : public ProfileStore {
 protected:
  SwarmEventFixture();
  ~SwarmEventFixture() override;

  // A fresh node state knowing these bootstrap peers.
  void make_node(const std::vector<PeerId>& bootstrap);
  // Hands the event to handle_swarm_event and runs the strand until the handler ends (10 s at
  // most, a failure then).
  void run(libp2p::SwarmEvent event);
  // The peers whose outbox rows were woken since the last call.
  std::vector<PeerId> wakes();
  // A pending outbox row in a direct chat with the contact.
  void add_pending_row(const std::string& contact, const std::string& chat);

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  libp2p::Keypair keypair_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  ClockSkewStore skew_{clock_};
  std::shared_ptr<FakeProfile> profile_ = std::make_shared<FakeProfile>();
  std::unique_ptr<NodeState> state_;
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> command_receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
  std::vector<std::pair<std::string, std::string>> ui_;  // the UI events, in the order raised
  // Lent to the node only by the tests that ask for it; it outlives the pool's join in the
  // destructor, so no handler still holds one of its connections when it goes.
  storage::StorePool stores_;
};

}  // namespace halvo::p2p::testing
