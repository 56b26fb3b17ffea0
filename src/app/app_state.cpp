/*
 * Keeps the node, the session and the current call of the active profile in step, and lends the
 * node a view of them through a binding stamped with a generation number. AppState and its
 * bindings share one runtime cell; a binding compares its number with the cell's whenever it reads
 * the runtime, so raising the number cuts off older bindings at once. Call operations go through
 * with_call, which fetches the present call cell and hands its slot to one step. Restart and
 * switch share an order: refuse during a call, stop the node, raise the generation with a fresh
 * call cell, start the next node.
 */
#include "app/app_state.h"

#include "storage/proxies.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/app_commands.h"
#include "core/log.h"
#include "core/try.h"

namespace halvo::app {

namespace {

const core::Logger kLog{"halvo::app::app_state"};

// For getters whose return type has no room for an error: the text goes to stderr, then abort ends
// the process without unwinding, so no destructors run.
[[noreturn]] void stop_process(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// The node's view of the profile runtime: one flag per call, under the runtime lock.
class BindingView final : public p2p::ProfileRuntimeView {
 public:
  explicit BindingView(NodeBinding binding) : binding_(std::move(binding)) {}
  core::Result<bool> unlocked() const override {
    return read([](const ProfileRuntime& r) { return r.session.has_value(); });
  }
  // Works in two stages: the cell pointer is copied under the runtime lock, which with_runtime
  // releases on return, and the slot is then read under the cell's own lock. A call step in
  // progress therefore holds up this query but not other users of the runtime.
  core::Result<bool> in_call() const override {
    std::shared_ptr<CallCell> cell;
    auto current = binding_.with_runtime([&](ProfileRuntime& r) { cell = r.call; });
    if (!current) {
      return core::fail(current.error());
    }
    // A binding of an older generation reports no call instead of an error, because with_runtime
    // then leaves `cell` null.
    if (!*current || !cell) {
      return false;
    }
    HALVO_TRY_ASSIGN(auto slot, cell->lock());
    return slot->has_value();
  }
  // Null once the generation has moved on. A cell handed out earlier stays alive through its
  // shared pointer, but the runtime has a new one by then, so changes to the old cell no longer
  // reach the commands.
  std::shared_ptr<core::Guarded<std::optional<p2p::ActiveCall>>> call_slot() const override {
    return binding_.call_cell();
  }
  // True means `f` ran, false means the binding is out of date and `f` was not called. `f` runs
  // under the runtime lock, so it must not call back into anything that takes that lock.
  core::Result<bool> with_pairing_slot(
      const std::function<void(p2p::PairingSlot&)>& f) const override {
    return binding_.with_runtime([&](ProfileRuntime& r) { f(r.pairing); });
  }
  // The gate and the quiet time come without a generation check: they belong to the whole run, and
  // a node that outlives its generation must still use the same gate as its successor.
  std::shared_ptr<storage::KeyGate> key_gate() const override { return binding_.shared().key_gate; }
  std::shared_ptr<p2p::NotificationQuiet> notification_quiet() const override {
    return binding_.shared().quiet;
  }
  // Three outcomes: an error for a poisoned lock, an empty optional for a locked profile, an
  // unusable seed or an outdated binding, and otherwise a session converted while the lock is
  // held.
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    std::optional<storage::UnlockedSession> copy;
    auto current = binding_.with_runtime([&](ProfileRuntime& r) {
      // A seed of another length cannot rebuild the identity; such a session counts as none.
      if (r.session && r.session->signing_key.size() == crypto::kEd25519SeedSize) {
        copy = to_storage_session(*r.session);
      }
    });
    if (!current) {
      return core::fail(current.error());
    }
    if (!*current) {
      return std::optional<storage::UnlockedSession>{};
    }
    return copy;
  }

 private:
  template <class F>
  core::Result<bool> read(F f) const {
    bool value = false;
    auto current = binding_.with_runtime([&](ProfileRuntime& r) { value = f(r); });
    if (!current) {
      return core::fail(current.error());
    }
    // `value` counts only if `f` ran; for an outdated binding the answer is false, which reads as
    // a locked profile.
    return *current && value;
  }

  NodeBinding binding_;
};

}  // namespace

NodeStarter p2p_node_starter(p2p::UiEventSink ui_events, p2p::NodeSteps steps,
                             std::optional<libp2p::MdnsConfig> local_discovery,
                             std::optional<std::filesystem::path> helper_ca_file,
                             std::shared_ptr<storage::StorePool> stores) {
  // The starter is called again on each restart or switch, so the captured settings are copied
  // into the options and only the binding, which is new each time, is moved.
  return [ui_events = std::move(ui_events), steps = std::move(steps),
          local_discovery = std::move(local_discovery), helper_ca_file = std::move(helper_ca_file),
          stores = std::move(stores)](const std::filesystem::path& location, NodeBinding binding) {
    p2p::NodeRuntimeOptions options;
    options.profile_dir = location;
    options.profile = std::make_shared<BindingView>(std::move(binding));
    options.ui_events = ui_events;
    options.steps = steps;
    options.local_discovery = local_discovery;
    options.helper_ca_file = helper_ca_file;
    options.stores = stores;
    // Proxies switched on in a locked profile: nothing leaves around the proxy before the
    // unlock loads it.
    storage::hold_network_closed_until_proxy_loads(location);
    return p2p::start_node_runtime(std::move(options));
  };
}

// Compares text only: the disk is not consulted, links are not followed and ".." is kept as a
// part. For example "/data/./p1/" and "/data//p1" both reduce to "/", "data", "p1" and match,
// while "/data/x/../p1" does not.
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      // A trailing separator shows up as an empty last component, hence the test for empty parts.
      if (part.empty() || part == ".") {
        continue;
      }
      out.push_back(part);
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

bool NodeBinding::current() const {
  auto runtime = cell_->lock();
  return runtime && (*runtime)->generation == generation_;
}

// Gives a clone, so the caller's keys stay usable after the profile is locked or switched; a
// caller that needs the present state has to ask again.
std::optional<UnlockedSession> NodeBinding::session() const {
  auto runtime = cell_->lock();
  if (!runtime || (*runtime)->generation != generation_ || !(*runtime)->session) {
    return std::nullopt;
  }
  return (*runtime)->session->clone();
}

std::shared_ptr<CallCell> NodeBinding::call_cell() const {
  auto runtime = cell_->lock();
  if (!runtime || (*runtime)->generation != generation_) {
    return nullptr;
  }
  return (*runtime)->call;
}

// Separates what the other accessors merge: an error means a poisoned lock, false an outdated
// binding. The generation test and `f` share one hold of the lock, so the generation cannot change
// between them.
core::Result<bool> NodeBinding::with_runtime(const std::function<void(ProfileRuntime&)>& f) const {
  auto runtime = cell_->lock();
  if (!runtime) {
    return core::fail(runtime.error());
  }
  if ((*runtime)->generation != generation_) {
    return false;
  }
  f(**runtime);
  return true;
}

AppState::AppState(std::filesystem::path base_data_dir, std::filesystem::path location,
                   Options options)
    : base_(std::move(base_data_dir)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &core::SystemClock::instance()),
      runtime_(std::make_shared<RuntimeCell>("runtime lock poisoned")) {
  // Generation 0 matches the initial value in ProfileRuntime, so this first binding is current
  // from the start. The starter gets `location` by reference and it is moved into the active
  // profile only afterwards; moving it earlier would start the node on an emptied path.
  auto p2p = options_.start_node(location, NodeBinding(runtime_, 0, shared_));
  auto active = active_.write();
  (*active)->location = std::move(location);
  (*active)->p2p = std::move(p2p);
}

// The returned pointer keeps the handle alive after a restart or switch puts another node in its
// place, but that node may have been stopped. Callers should fetch it anew for each piece of work.
// The call waits while a restart or switch holds the write lock.
std::shared_ptr<p2p::P2pRuntime> AppState::p2p_runtime() const {
  auto active = active_.read();
  if (!active) {
    stop_process("active profile lock poisoned");
  }
  return (*active)->p2p;
}

std::filesystem::path AppState::active_profile_location() const {
  auto active = active_.read();
  if (!active) {
    stop_process("active profile lock poisoned");
  }
  return (*active)->location;
}

std::string AppState::active_profile_folder() const {
  auto active = active_.read();
  if (!active) {
    stop_process("active profile lock poisoned");
  }
  return (*active)->location.native();
}

// A session whose seed has the wrong length gives no name, the same test that unlocked() and the
// node's view apply.
std::optional<std::string> AppState::session_display_name() const {
  auto runtime = runtime_->lock();
  if (!runtime || !(*runtime)->session ||
      (*runtime)->session->signing_key.size() != crypto::kEd25519SeedSize) {
    return std::nullopt;
  }
  return (*runtime)->session->display_name;
}

bool AppState::unlocked() const {
  auto runtime = runtime_->lock();
  return runtime && (*runtime)->session &&
         (*runtime)->session->signing_key.size() == crypto::kEd25519SeedSize;
}

std::optional<UnlockedSession> AppState::session() const {
  auto runtime = runtime_->lock();
  if (!runtime || !(*runtime)->session) {
    return std::nullopt;
  }
  return (*runtime)->session->clone();
}

// Generation, call and pairing stay as they are, so the running node sees the new session at its
// next read without a restart. With a poisoned lock the session is discarded.
void AppState::set_session(UnlockedSession session) {
  auto runtime = runtime_->lock();
  if (runtime) {
    (*runtime)->session = std::move(session);
  }
}

// Clears the slot directly instead of finishing the call, so no FinishedCall comes out of it. A
// caller that needs the record of the ended call has to run end_call_for_lock first. The node
// keeps running and its generation stays valid; it simply finds no session.
void AppState::lock() {
  std::shared_ptr<CallCell> call;
  if (options_.remove_outbox_worker) {
    options_.remove_outbox_worker();
  }
  auto runtime = runtime_->lock();
  if (runtime) {
    (*runtime)->session.reset();
    (*runtime)->pairing.cancel();
    call = (*runtime)->call;
  }
  if (call) {
    if (auto slot = call->lock()) {
      (*slot)->reset();
    }
  }
}

void AppState::set_pending_pairing(PendingPairing pairing) {
  if (auto runtime = runtime_->lock()) {
    (*runtime)->pairing.begin(std::move(pairing));
  }
}

void AppState::cancel_device_pairing() {
  if (auto runtime = runtime_->lock()) {
    (*runtime)->pairing.cancel();
  }
}

std::optional<PendingPairing> AppState::pending_pairing() const {
  auto runtime = runtime_->lock();
  if (!runtime || !(*runtime)->pairing.pending) {
    return std::nullopt;
  }
  return (*runtime)->pairing.pending->clone();
}

// Holds the runtime lock just long enough to copy the cell pointer; `f` then runs under the cell's
// lock alone. `f` may return a plain T or a Result, since both convert to the return type. It must
// not call another with_call wrapper, which would lock the same cell again.
template <class T, class F>
core::Result<T> AppState::with_call(F f) const {
  std::shared_ptr<CallCell> cell;
  {
    HALVO_TRY_ASSIGN(auto runtime, runtime_->lock());
    cell = runtime->call;
  }
  HALVO_TRY_ASSIGN(auto slot, cell->lock());
  return f(*slot);
}

core::Result<void> AppState::refuse_during_call() const {
  return with_call<void>([](p2p::CallSlot& slot) -> core::Result<void> {
    if (slot) {
      return core::fail(core::AppError(core::AppErrorKind::AlreadyInCall));
    }
    return {};
  });
}

// A copy of the slot; a poisoned lock looks the same as no call here.
std::optional<ActiveCall> AppState::current_call() const {
  auto call = with_call<p2p::CallSlot>([](p2p::CallSlot& slot) { return slot; });
  return call ? *call : std::nullopt;
}

// The test and the assignment share one hold of the cell's lock, so of two callers at the same
// moment one places its call and the other gets AlreadyInCall.
core::Result<void> AppState::begin_call(ActiveCall call) {
  return with_call<void>([&](p2p::CallSlot& slot) -> core::Result<void> {
    if (slot) {
      return core::fail(core::AppError(core::AppErrorKind::AlreadyInCall));
    }
    slot = std::move(call);
    return {};
  });
}

core::Result<ActiveCall> AppState::begin_outbound_call(std::string call_id, std::string chat_id,
                                                       std::string peer_public_key,
                                                       std::string device_peer_id) {
  return with_call<ActiveCall>([&](p2p::CallSlot& slot) {
    return p2p::start_outbound_call(slot, *clock_, std::move(call_id), std::move(chat_id),
                                    std::move(peer_public_key), std::move(device_peer_id));
  });
}

core::Result<ActiveCall> AppState::answer_call(std::string_view call_id) {
  return with_call<ActiveCall>(
      [&](p2p::CallSlot& slot) { return p2p::answer_inbound_call(slot, *clock_, call_id); });
}

core::Result<p2p::FinishedCall> AppState::hangup_call(std::string_view call_id) {
  return end_call(call_id, p2p::CallEndReason::HangupLocal);
}

core::Result<p2p::FinishedCall> AppState::reject_call(std::string_view call_id) {
  return with_call<p2p::FinishedCall>(
      [&](p2p::CallSlot& slot) { return p2p::reject_inbound_call(slot, *clock_, call_id); });
}

core::Result<p2p::FinishedCall> AppState::end_call(std::string_view call_id,
                                                   p2p::CallEndReason reason) {
  return with_call<p2p::FinishedCall>(
      [&](p2p::CallSlot& slot) { return p2p::finish_call(slot, *clock_, call_id, reason); });
}

core::Result<ActiveCall> AppState::record_call_offer(std::string_view call_id,
                                                     std::string device_peer_id) {
  return with_call<ActiveCall>([&](p2p::CallSlot& slot) {
    return p2p::repin_call_device(slot, call_id, std::move(device_peer_id));
  });
}

// None covers both "nothing expired" and a poisoned lock.
std::optional<p2p::FinishedCall> AppState::expire_stale_call(
    std::chrono::system_clock::time_point now) {
  auto expired = with_call<std::optional<p2p::FinishedCall>>(
      [&](p2p::CallSlot& slot) { return p2p::expire_unanswered_call(slot, *clock_, now); });
  return expired ? std::move(*expired) : std::nullopt;
}

std::optional<p2p::FinishedCall> AppState::end_call_for_lock() {
  auto ended = with_call<std::optional<p2p::FinishedCall>>(
      [&](p2p::CallSlot& slot) -> std::optional<p2p::FinishedCall> {
        if (!slot) {
          return std::nullopt;
        }
        // The id is copied out of the slot first, because finish_call receives the slot for
        // changing and a view into it could dangle once the call is cleared.
        auto finished = p2p::finish_call(slot, *clock_, std::string(slot->call_id),
                                         p2p::CallEndReason::LockLocal);
        return finished ? std::optional(std::move(*finished)) : std::nullopt;
      });
  return ended ? std::move(*ended) : std::nullopt;
}

NodeBinding AppState::current_binding() const {
  auto runtime = runtime_->lock();
  // Generations count up from 0, so UINT64_MAX matches none in practice: with a poisoned lock the
  // caller still gets a binding, but one that is not current.
  return NodeBinding(runtime_, runtime ? (*runtime)->generation : UINT64_MAX, shared_);
}

// The session and a pending pairing survive a restart, unlike a switch, so the profile stays
// unlocked for the new node. The write lock is held to the end, which keeps other restarts and
// switches out and makes readers of the active profile wait.
core::Result<void> AppState::restart_p2p_runtime() {
  auto active = active_.write();
  if (!active) {
    return core::fail(active.error());
  }
  std::uint64_t generation = 0;
  {
    // Probes for poisoning before anything is changed, so that this failure leaves the old node
    // running.
    auto runtime = runtime_->lock();
    if (!runtime) {
      return core::fail(runtime.error());
    }
  }
  HALVO_TRY(refuse_during_call());
  // Stopping happens outside the runtime lock because the node's threads take that lock through
  // their binding; holding it here could keep them from finishing.
  if (!(*active)->p2p->stop(options_.stop_limit)) {
    log_warn(kLog, "p2p runtime did not stop within 5s; starting the new one anyway");
  }
  {
    // The old node may still run: it loses its view of the runtime from here on.
    auto runtime = runtime_->lock();
    if (!runtime) {
      return core::fail(runtime.error());
    }
    // With generation 0 running, this stores and hands on 1; the old binding still carries 0 and
    // fails its comparison from now on.
    generation = ++(*runtime)->generation;
    (*runtime)->call = std::make_shared<CallCell>("runtime lock poisoned");
  }
  (*active)->p2p =
      options_.start_node((*active)->location, NodeBinding(runtime_, generation, shared_));
  return {};
}

// Needs a locked profile without a current call. Naming the folder that is already active succeeds
// at once and leaves its node untouched, even while unlocked.
core::Result<void> AppState::switch_active_profile(const std::filesystem::path& location) {
  auto active = active_.write();
  if (!active) {
    return core::fail(active.error());
  }
  if (same_location((*active)->location, location)) {
    return {};
  }
  {
    auto runtime = runtime_->lock();
    if (!runtime) {
      return core::fail(runtime.error());
    }
    if ((*runtime)->session) {
      return core::fail(core::AppError(core::AppErrorKind::ProfileSwitchRequiresLock));
    }
  }
  HALVO_TRY(refuse_during_call());
  if (!(*active)->p2p->stop(options_.stop_limit)) {
    log_warn(kLog, "old profile runtime did not stop within 5s; proceeding");
  }
  // Stays at this value if the lock turns out to be poisoned; the new node then starts with a
  // binding that is not current.
  std::uint64_t generation = UINT64_MAX;
  // The session is cleared again although it was absent above: set_session does not take the
  // active-profile lock, so one may have arrived while the old node was stopping, and it would
  // belong to the old profile.
  if (auto runtime = runtime_->lock()) {
    (*runtime)->session.reset();
    (*runtime)->call = std::make_shared<CallCell>("runtime lock poisoned");
    (*runtime)->pairing.cancel();
    generation = ++(*runtime)->generation;
  }
  // Runs once the runtime lock is released and before the next node starts, so the worker of the
  // old profile is removed before the new one begins.
  if (options_.remove_outbox_worker) {
    options_.remove_outbox_worker();
  }
  (*active)->p2p = options_.start_node(location, NodeBinding(runtime_, generation, shared_));
  (*active)->location = location;
  return {};
}

}  // namespace halvo::app
