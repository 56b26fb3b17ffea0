/*
 * Drives node commands and swarm events by hand: it builds a swarm, node state and context on one
 * io_context, then turns that context in short slices until the awaited condition holds. Two
 * clocks are in play: waits are bounded by real time, while the swarm's own limits follow the
 * manual clock and move only when a test advances it. Events stay queued in a swarm until a helper
 * polls them, and polling removes them, so each event is seen by one helper at most. The remote
 * helpers need add_remote() to have succeeded first.
 */
#include "p2p/dispatch_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "p2p/node/swarm_assembly.h"

namespace halvo::p2p::testing {

// The configuration keeps pointers, so the clock and the pool must outlive any swarm created from
// it.
libp2p::SwarmConfig quiet_swarm_config(const core::Clock& clock,
                                       boost::asio::thread_pool* blocking_pool) {
  libp2p::SwarmConfig config;
  config.clock = &clock;
  config.blocking_pool = blocking_pool;  // resolves "localhost"
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  return config;
}

// The accept handler captures a raw `this`, so the object must stay at one address and alive while
// an accept is pending; the harness holds it by shared pointer.
struct DispatchHarness::Silent {
  explicit Silent(boost::asio::io_context& io) : acceptor(io) {}
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      // Closing the acceptor completes the pending accept with an error, which ends the chain
      // here.
      if (ec)
        return;
      // Keeping the socket holds the connection open; destroying it would close it, and the
      // dialler would see an end instead of silence.
      held.push_back(std::move(s));
      accept();
    });
  }
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<boost::asio::ip::tcp::socket> held;
};

std::string DispatchHarness::silent_address() {
  if (silent_)
    return silent_text_;
  auto silent = std::make_shared<Silent>(io_);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, read back once the listener is bound.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  silent->acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    silent->acceptor.bind(endpoint, ec);
  if (!ec)
    silent->acceptor.listen(16, ec);
  // On failure silent_ stays empty, so a later call tries again instead of returning a cached
  // address.
  if (ec) {
    ADD_FAILURE() << "loopback listener: " << ec.message();
    return {};
  }
  silent->accept();
  silent_text_ = "/dns4/localhost/tcp/" + std::to_string(silent->acceptor.local_endpoint().port());
  // Moving the pointer leaves the Silent object where it is, so the accept already started stays
  // valid.
  silent_ = std::move(silent);
  state_->helpers.set_uplink(true);
  return silent_text_;
}

// The order matters: the context is built by dereferencing the state, both senders and the pool,
// so these must be filled first.
DispatchHarness::DispatchHarness()
    : pool_(std::make_unique<boost::asio::thread_pool>(1)), keypair_(libp2p::Keypair::generate()) {
  swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), quiet_swarm_config(clock_, pool_.get()));
  install_node_behaviours(*swarm_);
  state_ = std::make_unique<NodeState>(clock_, std::vector<PeerId>{},
                                       [] { return std::chrono::seconds(0); });
  // The harness keeps the receiving end. dispatch() hands its command straight to the dispatcher,
  // so nothing passes through this channel unless a test sends on it.
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  commands_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
  auto [wake_sender, wake_receiver] = core::make_channel<OutboxPeerWake>();
  wakes_.emplace(std::move(wake_sender));
  wake_receiver_.emplace(std::move(wake_receiver));
  ctx_ = std::make_unique<NodeContext>(
      NodeContext{swarm_, *state_, dir_, clock_, keypair_, keypair_.peer_id(), profile_,
                  [this](std::string_view name, std::string payload) {
                    ui_events_.emplace_back(std::string(name), std::move(payload));
                  },
                  *commands_, *wakes_, *pool_, skew_});
  steps_.reconnect_bootstrap_nodes = [this](NodeContext&) -> Task<void> {
    step_calls_.emplace_back("reconnect");
    co_return;
  };
  steps_.recover_realtime_bridge = [this](NodeContext&) -> Task<void> {
    step_calls_.emplace_back("bridge");
    co_return;
  };
  steps_.maintain_relay_reservations = [this](NodeContext&, bool force,
                                              bool idle) -> Task<std::uint64_t> {
    // The flags become part of the recorded name: force without idle gives "relay+force", both
    // give "relay+force+idle".
    step_calls_.emplace_back(std::string("relay") + (force ? "+force" : "") +
                             (idle ? "+idle" : ""));
    co_return relay_attempts_started_;
  };
}

DispatchHarness::~DispatchHarness() {
  for (auto& swarm : {swarm_, remote_}) {
    if (swarm) {
      // The handler owns a copy of the pointer, so the swarm lives until its close has run.
      boost::asio::post(swarm->executor(), [swarm] { swarm->close(); });
    }
  }
  if (silent_) {
    boost::system::error_code ec;
    silent_->acceptor.close(ec);
    silent_->held.clear();
  }
  io_.run_for(std::chrono::milliseconds(5));
  // The parked work goes with the state, answering its askers, before the swarm it names.
  ctx_.reset();
  state_.reset();
  io_.stop();
  pool_->join();
}

// The queue is emptied before the first handler runs, so events caused by the handlers wait for
// the next call and are not counted.
std::size_t DispatchHarness::handle_events() {
  std::size_t n = 0;
  for (auto& event : take_events()) {
    auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
    if (rr == nullptr)
      continue;
    ++n;
    run_task([this, e = *rr]() mutable { return handle_protocol_event(*ctx_, std::move(e)); });
  }
  return n;
}

// `make` is called inside the spawned coroutine, so the node code starts on the swarm's executor
// and an exception from either step reaches the completion handler.
void DispatchHarness::run_task(const std::function<Task<void>()>& make) {
  bool done = false;
  boost::asio::co_spawn(
      swarm_->executor(),
      [&]() -> Task<void> {
        auto task = make();
        co_await std::move(task);
        done = true;
      },
      [](std::exception_ptr error) { EXPECT_FALSE(error) << "node task threw"; });
  EXPECT_TRUE(run_until([&] { return done; }));
}

void DispatchHarness::dispatch(NodeCommand command) {
  bool done = false;
  boost::asio::co_spawn(swarm_->executor(),
                        dispatch_node_command_with(*ctx_, std::move(command), steps_),
                        [&done](std::exception_ptr error) {
                          if (error)
                            ADD_FAILURE() << "dispatch threw";
                          // Set after an error too, so a throwing command ends the wait at once.
                          done = true;
                        });
  EXPECT_TRUE(run_until([&] { return done; }));
}

// `done` is checked before any work runs and again after every slice, so it may itself poll events
// or take answers, but must bear repeated calls.
bool DispatchHarness::run_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    // An io_context that ran out of work is stopped, and run_for would return immediately without
    // this restart.
    io_.restart();
    io_.run_for(std::chrono::microseconds(200));
  }
  return true;
}

void DispatchHarness::pump() {
  io_.restart();
  io_.run_for(std::chrono::milliseconds(3));
}

void DispatchHarness::add_remote() {
  remote_ = libp2p::Swarm::create(io_, libp2p::Keypair::generate(),
                                  quiet_swarm_config(clock_, pool_.get()));
  install_node_behaviours(*remote_);
  auto listener = remote_->listen_on(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.has_value());
  // The listener was asked for port 0, so its real address is known only once the swarm reports
  // it.
  ASSERT_TRUE(run_until([&] { return !remote_->listen_addresses().empty(); }));
  remote_addr_ = remote_->listen_addresses().at(0).with_peer_id(remote_->local_peer_id());
}

libp2p::ConnectionEstablished DispatchHarness::connect_remote() {
  // Always lets this dial start beside one already in flight to the same peer, as when a request
  // is parked on the silent address.
  auto dialled = swarm_->dial(libp2p::DialOpts::to_peer(remote_->local_peer_id(), {*remote_addr_},
                                                        libp2p::PeerCondition::Always));
  EXPECT_TRUE(dialled.has_value());
  std::optional<libp2p::ConnectionEstablished> established;
  EXPECT_TRUE(run_until([&] {
    while (auto event = swarm_->poll_event()) {
      if (auto* e = std::get_if<libp2p::ConnectionEstablished>(&*event)) {
        // Other connections may come up meanwhile; only the one with this dial's id counts. All
        // other events polled here are lost to later helpers.
        if (dialled && e->connection == *dialled)
          established = *e;
      }
    }
    return established.has_value();
  }));
  // Reached without a connection only after an expectation has failed; the placeholder just lets
  // the function return.
  return established.value_or(libp2p::ConnectionEstablished{remote_->local_peer_id(), 0, {}, 0});
}

std::vector<libp2p::SwarmEvent> DispatchHarness::take_events() {
  std::vector<libp2p::SwarmEvent> out;
  while (auto event = swarm_->poll_event())
    out.push_back(std::move(*event));
  return out;
}

// Each call makes a new peer id, but all share the one silent listener. Everything queued in this
// node's swarm is dropped, not only the routing update.
libp2p::PeerId DispatchHarness::add_silent_dht_server() {
  const libp2p::PeerId server = libp2p::Keypair::generate().peer_id();
  EXPECT_TRUE(swarm_->kademlia().add_address(server, ma(silent_address())));
  (void)take_events();  // its routing update
  return server;
}

std::optional<libp2p::KadEvent::QueryFinished> DispatchHarness::finished_query(
    libp2p::KadEvent::QueryKind kind, std::chrono::seconds limit) {
  // Looks first and advances afterwards: a limit of 2 s means looks at 0, 1 and 2 s.
  for (std::chrono::seconds waited{0}; waited <= limit; waited += std::chrono::seconds(1)) {
    pump();
    for (auto& event : take_events()) {
      const auto* kad = std::get_if<libp2p::KadEvent>(&event);
      const auto* finished =
          kad ? std::get_if<libp2p::KadEvent::QueryFinished>(&kad->kind) : nullptr;
      if (finished && finished->query == kind)
        return *finished;
    }
    clock_.advance(std::chrono::seconds(1));
  }
  return std::nullopt;
}

std::vector<libp2p::SwarmEvent> DispatchHarness::take_remote_events() {
  std::vector<libp2p::SwarmEvent> out;
  while (auto event = remote_->poll_event())
    out.push_back(std::move(*event));
  return out;
}

// Counts only the events for which the completion returned true: three request-response events
// with one not taken give 2.
std::size_t DispatchHarness::complete_requests(const std::vector<libp2p::SwarmEvent>& events) {
  std::size_t n = 0;
  for (const auto& event : events) {
    if (const auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event)) {
      n += complete_protocol_request(*ctx_, *rr) ? 1 : 0;
    }
  }
  return n;
}

}  // namespace halvo::p2p::testing
