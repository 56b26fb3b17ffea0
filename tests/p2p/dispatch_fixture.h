// The command dispatcher on virtual time: a real swarm with the node's own protocols (and, when
// a test asks, a second real swarm on loopback to meet), a node state, a node context over a
// real profile store, and helpers that run one command to its end and read the answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/swarm.h"
#include "p2p/loop_fixture.h"
#include "p2p/node/node_commands.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {

// A swarm configuration for tests: virtual time, no ping, no address watch, host names
// resolved on `blocking_pool`.
libp2p::SwarmConfig quiet_swarm_config(const core::Clock& clock,
                                       boost::asio::thread_pool* blocking_pool);

class DispatchHarness : public ProfileStore {
 protected:
  DispatchHarness();
  ~DispatchHarness() override;

  // Runs one command through the dispatcher to its end.
  void dispatch(NodeCommand command);
  // Runs one node coroutine (made by `make`) on the strand to its end; the test fails when it
  // throws or does not end.
  void run_task(const std::function<Task<void>()>& make);
  // Runs the io_context until `done` holds (false after a real-time bound).
  bool run_until(const std::function<bool()>& done);
  // Lets pending work on the io_context run for a moment.
  void pump();

  // A second node on loopback, with the own protocols, that this node can reach directly.
  void add_remote();
  // Connects this node to the remote over loopback (a plain swarm dial, not a command) and
  // returns the established event.
  libp2p::ConnectionEstablished connect_remote();
  // Swarm events of this node and of the remote, taken as they come.
  std::vector<libp2p::SwarmEvent> take_events();
  std::vector<libp2p::SwarmEvent> take_remote_events();

  // "/dns4/localhost/tcp/<port>" of a loopback listener that accepts connections and never
  // answers, so that a dial to it stays in flight until virtual time runs out its upgrade
  // limit. The node's dial rules refuse loopback IP addresses but take host names, and the name
  // resolves from the hosts file, so the test's dials never leave the machine. Host names are
  // not LAN addresses: the node is told its bootstrap uplink is up, so that the stored Standard
  // connect policy applies.
  std::string silent_address();

  // Puts a DHT server that never answers (at the silent address) into this node's routing table
  // and returns its id, so that a Kademlia lookup the dispatcher starts shows as a dial to it.
  libp2p::PeerId add_silent_dht_server();
  // Advances virtual time a second at a time, for at most `limit`, until this node reports the
  // end of a Kademlia query of `kind`; the first such end (other events are dropped).
  std::optional<libp2p::KadEvent::QueryFinished> finished_query(
      libp2p::KadEvent::QueryKind kind, std::chrono::seconds limit = std::chrono::seconds(90));

  // Hands every request-response event of this node to its protocol handler, each run to its
  // end; the count (other events are dropped).
  std::size_t handle_events();
  // Hands every request-response event of this node to the dispatcher's completion.
  std::size_t complete_requests(const std::vector<libp2p::SwarmEvent>& events);

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  libp2p::Keypair keypair_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  std::unique_ptr<NodeState> state_;
  ClockSkewStore skew_{clock_};
  std::shared_ptr<FakeProfile> profile_ = std::make_shared<FakeProfile>();
  std::vector<std::pair<std::string, std::string>> ui_events_;
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
  DispatchSteps steps_;
  std::vector<std::string> step_calls_;
  // What the stand-in relay round answers as the reservation attempts it started.
  std::uint64_t relay_attempts_started_ = 0;

  struct Silent;
  std::shared_ptr<Silent> silent_;
  std::string silent_text_;

  std::shared_ptr<libp2p::Swarm> remote_;
  std::optional<Multiaddr> remote_addr_;  // loopback, with /p2p
};

// A reply slot pair for a command; the test keeps the slot.
template <class R>
struct Asked {
  core::ReplySender<R> sender;
  core::ReplySlot<R> slot;
  // The answer if one came, else ReplyError::TimedOut.
  std::expected<R, core::ReplyError> answer() { return slot.try_take(); }
};
template <class R>
Asked<R> ask() {
  auto [sender, slot] = core::make_reply_slot<R>();
  return Asked<R>{std::move(sender), std::move(slot)};
}

}  // namespace halvo::p2p::testing
