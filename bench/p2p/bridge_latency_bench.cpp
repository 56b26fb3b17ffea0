// A direct message through a realtime bridge against the same message sent directly, in one run
// over the same loopback connection. The node side is the real one (its command arms and its
// protocol handler); the other swarm plays both the recipient of the direct request and a
// bridge node that hands every submitted frame's end-to-end answer straight back, signed by the
// recipient's key. The ratio of the two times is what the bridge adds on a fast link: the
// envelope built and signed, its larger CBOR form, and the answer's checks (signature, reply
// id, sender, replay window).
//
// Each benchmark runs a fixed 300 messages: the replay window lets one sender hold at most 512
// frame ids a minute, and every answer here comes from the same recipient.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "core/reply_slot.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/context.h"
#include "p2p/node/node_commands.h"
#include "p2p/node/protocol_events.h"
#include "p2p/node/swarm_assembly.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {
namespace {

namespace fs = std::filesystem;
using E = libp2p::RequestResponseEvent;

// Settings shared by both swarms. The clock and the pool go in as plain pointers, so both have to
// outlive any swarm made from this config. With pings and the interface watch off, neither adds
// work of its own to the time measured.
libp2p::SwarmConfig quiet(const core::Clock& clock, boost::asio::thread_pool* pool) {
  libp2p::SwarmConfig config;
  config.clock = &clock;
  config.blocking_pool = pool;
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  return config;
}

// Two connected swarms on one io_context, which runs only while the calling thread is inside
// run_until or the destructor. Between those slices no handler runs, so serve and
// drain_node_events can poll the swarms directly, without posting to their executors. Only the
// pool has a thread of its own.
class Rig {
 public:
  // The order of the steps matters: the peer must listen before its address can be dialled, and
  // the context is built from the state and the senders, so these come first. The random suffix
  // keeps the directories of two rigs apart.
  Rig()
      : dir_(fs::temp_directory_path() /
             ("halvo-bridge-bench-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
    const core::Clock& clock = core::SystemClock::instance();
    node_ = libp2p::Swarm::create(io_, node_key_.clone(), quiet(clock, &pool_));
    install_node_behaviours(*node_);
    // Unlike the node, the peer gets bare protocols and no handlers, so its requests come up as
    // events for serve() to answer.
    peer_ = libp2p::Swarm::create(io_, peer_key_.clone(), quiet(clock, &pool_));
    libp2p::RequestResponseConfig serving;
    serving.member = "bridge_host";
    serving.protocols = {std::string(records::kRealtimeBridgeProtocol)};
    // 10 << 20 is 10,485,760 bytes, or 10 MiB.
    serving.request_limit = 10 << 20;
    bridge_behaviour_ = peer_->request_response().add(serving);
    libp2p::RequestResponseConfig direct;
    direct.member = "direct_host";
    direct.protocols = {"/halvo/direct-message/1.0.0"};
    direct_behaviour_ = peer_->request_response().add(direct);
    (void)peer_->listen_on(*address::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    // Port 0 leaves the choice of port to the system, so the address to dial is known only once
    // the listener reports it.
    run_until([&] { return !peer_->listen_addresses().empty(); });
    state_ = std::make_unique<NodeState>(clock, std::vector<PeerId>{},
                                         [] { return std::chrono::seconds(0); });
    // The receivers become members, so both channels keep a receiving end for as long as the rig
    // lives.
    auto [sender, receiver] = core::make_channel<NodeCommand>();
    commands_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    auto [wake_sender, wake_receiver] = core::make_channel<OutboxPeerWake>();
    wakes_.emplace(std::move(wake_sender));
    wake_receiver_.emplace(std::move(wake_receiver));
    ctx_ = std::make_unique<NodeContext>(
        NodeContext{node_, *state_, dir_, clock, node_key_, node_key_.peer_id(), nullptr,
                    [](std::string_view, std::string) {}, *commands_, *wakes_, pool_, skew_});
    const PeerId bridge = peer_key_.peer_id();
    // The bridge is written straight into the node's state with a time one hour ahead, so no
    // registration exchange has to run before the first send.
    state_->bridge.nodes.insert(bridge);
    state_->bridge.registrations[bridge] =
        BridgeRegistration{"bench", clock.wall_now() + std::chrono::hours(1), true};
    const auto addr = peer_->listen_addresses().at(0).with_peer_id(bridge);
    (void)node_->dial(libp2p::DialOpts::to_peer(bridge, {addr}, libp2p::PeerCondition::Always));
    // Both ends have to see the connection: the node's side alone could be ready while the peer is
    // still finishing its own.
    run_until([&] {
      drain_node_events();
      return node_->is_connected(bridge) && peer_->is_connected(node_key_.peer_id());
    });
  }
  // The closes are only posted, so the io_context has to run again for them to take effect: 50
  // slices of 2 ms, about 100 ms at most. The pool is joined before the directory goes, so that no
  // task is left using it, and the error code keeps a failed removal from throwing out of a
  // destructor.
  ~Rig() {
    for (auto& swarm : {node_, peer_}) {
      boost::asio::post(swarm->executor(), [swarm] { swarm->close(); });
    }
    for (int i = 0; i < 50; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(2));
    }
    pool_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One message; false when it was not answered as delivered.
  bool send(bool through_bridge, std::uint64_t n) {
    records::DirectRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = "m-" + std::to_string(n);
    request.envelope_json = "{}";
    bool done = false;
    bool delivered = false;
    if (through_bridge) {
      auto [reply, slot] = core::make_reply_slot<BridgeSendOutcome>();
      dispatch(SendViaRealtimeBridge{std::move(reply), std::move(request), peer_key_.peer_id()});
      // The command's end is not yet the answer: each pass lets the peer reply to what has
      // arrived, then hands the node its own events, until the slot is filled.
      run_until([&] {
        serve();
        drain_node_events();
        auto answer = slot.try_take();
        if (answer)
          delivered = std::holds_alternative<BridgeSendOutcome::Response>(answer->value);
        // TimedOut here means only that nothing has come yet, so the wait goes on. Any other error
        // ends it with delivered still false. The error is read only when there is no value.
        done = answer.has_value() || answer.error() != core::ReplyError::TimedOut;
        return done;
      });
    } else {
      auto [reply, slot] = core::make_reply_slot<core::Result<DirectSendOutcome>>();
      dispatch(
          SendDirectMessageIfConnected{std::move(reply), std::move(request), peer_key_.peer_id()});
      run_until([&] {
        serve();
        drain_node_events();
        auto answer = slot.try_take();
        // Two layers have to succeed: the slot holds a Result, and that Result holds an outcome
        // whose status must be "received".
        if (answer)
          delivered = answer->has_value() && (*answer)->status == "received";
        done = answer.has_value() || answer.error() != core::ReplyError::TimedOut;
        return done;
      });
    }
    return delivered;
  }

 private:
  // Returns when the condition holds or after ten seconds, without saying which, so callers read
  // their own flags. The condition is checked only between slices, so a wait can end some 50 µs
  // after the thing it waits for.
  void run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once without this.
      io_.restart();
      io_.run_for(std::chrono::microseconds(50));
    }
  }
  void dispatch(NodeCommand command) {
    bool done = false;
    boost::asio::co_spawn(node_->executor(), dispatch_node_command(*ctx_, std::move(command)),
                          [&done](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
  }
  void drain_node_events() {
    while (auto event = node_->poll_event()) {
      auto* rr = std::get_if<E>(&*event);
      if (rr == nullptr)
        continue;
      // The handler is only started here; it goes on in later slices of run_until.
      boost::asio::co_spawn(node_->executor(), handle_protocol_event(*ctx_, std::move(*rr)),
                            [](std::exception_ptr) {});
    }
  }
  // The other swarm's side: answers a direct request as received, and a submitted frame with
  // the recipient's signed answer.
  void serve() {
    while (auto event = peer_->poll_event()) {
      auto* rr = std::get_if<E>(&*event);
      if (rr == nullptr)
        continue;
      auto* request = std::get_if<E::Request>(&rr->message);
      if (request == nullptr)
        continue;
      auto& rr_api = peer_->request_response();
      // Requests are told apart by behaviour index: whatever is not direct is read as a bridge
      // request.
      if (rr->behaviour == direct_behaviour_) {
        codec::CborReader reader(request->request, codec::kDefaultBudget);
        auto decoded = records::DirectRequest::deserialize_cbor(reader);
        core::Bytes answer;
        records::DirectResponse::received(decoded ? decoded->message_id : "")
            .serialize_cbor(answer);
        (void)rr_api.send_response(request->channel, std::move(answer));
        continue;
      }
      auto decoded = records::RealtimeBridgeRequest::from_cbor(request->request);
      // The pointer reaches into decoded, which therefore has to stay alive until the answer is
      // built.
      const auto* submit = decoded ? std::get_if<records::BridgeSubmit>(&decoded->value) : nullptr;
      if (submit == nullptr)
        continue;
      // The envelope's payload is the same CBOR DirectRequest that the direct path sends bare.
      codec::CborReader reader(submit->envelope.payload, codec::kDefaultBudget);
      auto inner = records::DirectRequest::deserialize_cbor(reader);
      records::BridgeEnvelopeParams params;
      params.payload_kind = records::BridgePayloadKind::DirectResponse;
      records::DirectResponse::received(inner ? inner->message_id : "")
          .serialize_cbor(params.payload);
      // The answer goes back to the frame's sender and names that frame's id, which the node
      // checks. It is signed with the key whose peer id send() gave as the recipient.
      params.recipient_peer_id = submit->envelope.sender_peer_id;
      params.reply_to = submit->envelope.frame_id;
      auto answer = records::build_bridge_envelope(peer_key_.ed25519(), std::move(params),
                                                   core::SystemClock::instance().wall_now());
      if (!answer)
        continue;
      const records::RealtimeBridgeResponse response{records::BridgeApplication{*answer}};
      (void)rr_api.send_response(request->channel, response.to_cbor());
    }
  }

  // Members are destroyed in reverse order: the context goes before the state, channels and swarms
  // it was built from, and the swarms before the pool and io_context they run on.
  fs::path dir_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  libp2p::Keypair node_key_ = libp2p::Keypair::generate();
  libp2p::Keypair peer_key_ = libp2p::Keypair::generate();
  std::shared_ptr<libp2p::Swarm> node_;
  std::shared_ptr<libp2p::Swarm> peer_;
  std::size_t bridge_behaviour_ = 0;
  std::size_t direct_behaviour_ = 0;
  std::unique_ptr<NodeState> state_;
  ClockSkewStore skew_{core::SystemClock::instance()};
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
};

void run(benchmark::State& state, bool through_bridge) {
  // Built outside the timed loop, so connecting is not measured. The counter gives each message of
  // a rig its own id, m-0 to m-299.
  Rig rig;
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!rig.send(through_bridge, n++)) {
      state.SkipWithError("the message was not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: the same message as a direct request on the open connection.
void BM_DirectMessageDirect(benchmark::State& state) {
  run(state, false);
}
void BM_DirectMessageThroughBridge(benchmark::State& state) {
  run(state, true);
}

// Real time is needed because much of a message's time is spent waiting in run_for or on the
// pool's thread, which the CPU time of the calling thread would leave out.
BENCHMARK(BM_DirectMessageDirect)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectMessageThroughBridge)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::p2p
