/*
 * Drives the node's run loop from a test's own thread, with time moved by hand. The constructor
 * builds the swarm, the channels and a step table whose entries append to calls_; start() passes
 * them to run_loop. The loop then moves on only while the test runs io_, mostly through
 * run_until() and settle(), and passes_ shows how far it got. advance_to() moves clock_ and waits
 * for the passes the due timers need, so start() must come first. start() can run once, because it
 * gives receiver_ away.
 */
#include "p2p/loop_fixture.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {

namespace {

// The config keeps a pointer to the clock, so the clock must outlive the swarm. Interface watching
// and pings are off, so that neither adds events to the ones a test counts.
libp2p::SwarmConfig quiet_config(const core::Clock& clock) {
  libp2p::SwarmConfig config;
  config.clock = &clock;
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  return config;
}

}  // namespace

LoopHarness::LoopHarness()
    : clock_(test_time()),
      pool_(std::make_unique<boost::asio::thread_pool>(1)),
      keypair_(libp2p::Keypair::generate()) {
  swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), quiet_config(clock_));
  state_ = std::make_unique<NodeState>(clock_, std::vector<PeerId>{},
                                       [] { return std::chrono::seconds(0); });
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  commands_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
  auto [wake_sender, wake_receiver] = core::make_channel<OutboxPeerWake>();
  // The harness keeps this receiving end, so wakes sent by the code under test stay readable here.
  wakes_.emplace(std::move(wake_sender));
  wake_receiver_.emplace(std::move(wake_receiver));

  // Makes a step that only notes its name and the virtual second. The name is kept as a pointer,
  // so it must be a string literal or live as long as the steps.
  auto record = [this](const char* name) {
    return [this, name](NodeContext&) -> Task<void> {
      calls_.push_back({name, now_seconds()});
      co_return;
    };
  };
  steps_.dispatch_node_command = [this](NodeContext&, NodeCommand) -> Task<void> {
    calls_.push_back({"command", now_seconds()});
    co_return;
  };
  steps_.handle_swarm_event = [this](NodeContext&, libp2p::SwarmEvent) -> Task<void> {
    calls_.push_back({"event", now_seconds()});
    co_return;
  };
  // Not recorded in calls_; the flag is read at each call, so a test can change it while the loop
  // runs.
  steps_.has_due_outbox_work = [this](NodeContext&) -> Task<bool> { co_return outbox_due_; };
  steps_.reconnect_bootstrap_nodes = record("reconnect");
  steps_.start_kad_refresh = record("kad");
  steps_.recover_realtime_bridge = record("bridge");
  steps_.sweep_expired_calls = record("sweep");
  steps_.prune_webrtc_sessions = record("prune");
  steps_.enter_deep_sleep = record("deep_sleep");
  steps_.publish_presence = [this](NodeContext&, bool force) -> Task<void> {
    calls_.push_back({force ? "publish_forced" : "publish", now_seconds()});
    co_return;
  };
  steps_.probe_presence = record("probe");
  steps_.https_presence_fallback = record("https_presence");
  steps_.unpark_outbox_over_webrtc = record("unpark");
  steps_.drain_mailboxes = [this](NodeContext&, bool messages, bool urgent) -> Task<void> {
    // The flags become part of the name: messages without urgent gives "drain+messages", both give
    // "drain+messages+urgent".
    std::string name = "drain";
    name += messages ? "+messages" : "";
    name += urgent ? "+urgent" : "";
    calls_.push_back({name, now_seconds()});
    co_return;
  };
  steps_.maintain_relay_reservations = [this](NodeContext&, bool, bool idle) -> Task<void> {
    calls_.push_back({idle ? "relay_idle" : "relay", now_seconds()});
    co_return;
  };
}

LoopHarness::~LoopHarness() {
  // End the loop and its pumps while everything they borrow is still here.
  if (ctx_ && !exit_ && commands_) {
    // Sent only to a loop that was started and has not reported its exit; otherwise run_until()
    // would have nothing to wait for.
    commands_->send(Shutdown{});
    EXPECT_TRUE(run_until([this] { return exit_.has_value(); }));
  }
  if (swarm_) {
    // The posted handler holds its own reference to the swarm, and the short run after it lets the
    // close take place before io_ stops.
    boost::asio::post(swarm_->executor(), [swarm = swarm_] { swarm->close(); });
    io_.run_for(std::chrono::milliseconds(5));
  }
  io_.stop();
  pool_->join();
}

void LoopHarness::start(std::uint32_t seed) {
  started_at_ = clock_.monotonic_now();
  ctx_ = std::make_unique<NodeContext>(
      NodeContext{swarm_, *state_, std::filesystem::temp_directory_path() / "halvo-loop-unused",
                  clock_, keypair_, keypair_.peer_id(), profile_,
                  [this](std::string_view name, std::string payload) {
                    ui_events_.emplace_back(std::string(name), std::move(payload));
                  },
                  *commands_, *wakes_, *pool_, skew_});
  timers_ = std::make_unique<NodeTimers>(started_at_);
  auto engine = std::make_shared<std::mt19937>(seed);
  // The loop asks for a branch start on each pass, which makes this the place to count passes. The
  // engine is shared because the callable is moved into the loop; one seed gives one sequence of
  // starts.
  BranchStart branch_start = [this, engine] {
    ++passes_;
    return std::uniform_int_distribution<std::size_t>(0, kBranchCount - 1)(*engine);
  };
  boost::asio::co_spawn(
      swarm_->executor(),
      run_loop(*ctx_, std::move(*receiver_), *timers_, steps_, std::move(branch_start)),
      [this](std::exception_ptr error, LoopExit exit) {
        // A throw leaves exit_ empty, so a later wait for the exit fails at the time limit of
        // run_until().
        if (error)
          ADD_FAILURE() << "run loop threw";
        else
          exit_ = exit;
      });
  receiver_.reset();
  ASSERT_TRUE(run_until([this] { return passes_ >= 1; }));
  settle();
}

// Tests the condition before running anything, so one that already holds returns at once. The
// limit uses the real clock, since clock_ stands still here and would never reach it.
bool LoopHarness::run_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    io_.run_for(std::chrono::microseconds(200));
  }
  return true;
}

// Returns after the first 3 ms round that adds no pass, and after three rounds at the latest, even
// if the loop is still busy.
void LoopHarness::settle() {
  // One pass per due timer or waiting item, then one pass that finds nothing and sleeps.
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = passes_;
    io_.run_for(std::chrono::milliseconds(3));
    if (passes_ == before && !exit_)
      return;
    if (exit_)
      return;
  }
}

// A target at or before the present does nothing. With no timer due, the clock still moves but io_
// is not run.
void LoopHarness::advance_to(double seconds) {
  const auto target = started_at_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(seconds));
  const Instant now = clock_.monotonic_now();
  if (target <= now)
    return;
  // Counted before the clock moves, while next_tick() still shows the old schedule. A timer that
  // missed several ticks counts once. With two timers due, the wait below is for three more
  // passes.
  std::size_t due = 0;
  for (const IntervalTimer* t : {&timers_->watchdog, &timers_->maintenance, &timers_->mailbox,
                                 &timers_->relay, &timers_->bridge}) {
    due += t->next_tick() <= target ? 1 : 0;
  }
  const std::uint64_t passes_before = passes_;
  clock_.advance(target - now);
  if (due == 0)
    return;
  // Every due timer takes one pass and one empty pass follows.
  EXPECT_TRUE(run_until([&] { return passes_ >= passes_before + due + 1; }))
      << "at " << seconds << " s";
}

void LoopHarness::walk_to(double seconds, double step) {
  // The tolerance absorbs rounding: three steps of 0.1 add up to slightly more than 0.3, and the
  // last would be skipped without it. The step must be positive. A target between steps is not
  // reached: from 0, walk_to(2.5) ends at 2.
  for (double t = now_seconds() + step; t <= seconds + 1e-9; t += step)
    advance_to(t);
}

// Matches the whole name, so "drain" does not count "drain+messages", nor "publish" a
// "publish_forced".
std::size_t LoopHarness::count(const std::string& step) const {
  std::size_t n = 0;
  for (const auto& call : calls_)
    n += call.step == step ? 1 : 0;
  return n;
}

std::vector<double> LoopHarness::times(const std::string& step) const {
  std::vector<double> out;
  for (const auto& call : calls_) {
    if (call.step == step)
      out.push_back(call.at);
  }
  return out;
}

double LoopHarness::now_seconds() const {
  return std::chrono::duration<double>(clock_.monotonic_now() - started_at_).count();
}

}  // namespace halvo::p2p::testing
