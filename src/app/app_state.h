// The one application state: which profile folder is active, the running node of that profile,
// and the profile runtime (unlocked session, current call, pending device pairing) that the
// commands and the node threads share.
//
// Locks: the active-profile lock (reader-writer) is always taken before the runtime lock; the
// runtime lock is never held while a node stops or starts. Both remember poisoning.
//
// Each node is bound to the profile generation it was started for. Replacing the node (profile
// switch or restart) starts a new generation, so a node that did not stop in time can no longer
// read the session, keys or call state that belong to its successor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "p2p/base/call_manager.h"
#include "p2p/base/context.h"
#include "p2p/base/pairing_slot.h"
#include "p2p/node/runtime.h"
#include "p2p/node/steps.h"

namespace halvo::app {

struct UnlockedSession {
  std::string profile_id;
  std::string display_name;
  std::string public_id;
  std::string public_key;
  std::string fingerprint;
  crypto::SecretBytes signing_key;
  crypto::SecretBytes storage_key;  // 32 bytes
  // The key pair of `signing_key` as the unlock derived it: the store's copy of the session (one
  // for every command, outbox collection and inbound message) then costs no scalar
  // multiplication. Used only while its seed is `signing_key`; none: derived at each copy.
  std::optional<crypto::Ed25519KeyPair> signing_pair{};

  [[nodiscard]] UnlockedSession clone() const {
    return {
        profile_id,          display_name,
        public_id,           public_key,
        fingerprint,         signing_key.clone(),
        storage_key.clone(), signing_pair ? std::optional(signing_pair->clone()) : std::nullopt};
  }
};

// The current call; its states and transitions belong to the call manager.
using ActiveCall = p2p::ActiveCall;
// The current-call slot under its own lock. The runtime keeps it behind a pointer so that the
// node can be lent the cell itself: inbound signals and the ring deadline change the same call
// the commands do, each under this lock for one call-manager step only. Its lock is never taken
// while the runtime lock is held.
using CallCell = core::Guarded<p2p::CallSlot>;

// The device pairing begun here, which the node's pairing service redeems.
using PendingPairing = p2p::PendingPairing;

struct ProfileRuntime {
  std::optional<UnlockedSession> session;
  // Replaced by a fresh cell with each new node generation, so a node that did not stop in time
  // keeps only the cell of its own generation.
  std::shared_ptr<CallCell> call = std::make_shared<CallCell>("runtime lock poisoned");
  p2p::PairingSlot pairing;
  std::uint64_t generation = 0;  // the node binding that may see these values
};

using RuntimeCell = core::Guarded<ProfileRuntime>;

// What the commands and every node of the run share beside the runtime, each under its own
// synchronisation: the gate of the storage key (a password change against the store steps that
// seal or open) and the notification quiet-until time.
struct RunShared {
  std::shared_ptr<storage::KeyGate> key_gate;
  std::shared_ptr<p2p::NotificationQuiet> quiet;
};

// What a node holds of the application state.
class NodeBinding {
 public:
  NodeBinding(std::shared_ptr<RuntimeCell> cell, std::uint64_t generation, RunShared shared = {})
      : cell_(std::move(cell)), generation_(generation), shared_(std::move(shared)) {}

  // True while this node's profile is the active one.
  [[nodiscard]] bool current() const;
  // A copy of the session; none when locked, poisoned or no longer current.
  [[nodiscard]] std::optional<UnlockedSession> session() const;
  // The current-call cell of this binding's generation; null when no longer current or poisoned.
  [[nodiscard]] std::shared_ptr<CallCell> call_cell() const;
  // Runs `f` on the runtime under its lock, if still current. An exception from `f` poisons
  // the lock (and is passed on).
  [[nodiscard]] core::Result<bool> with_runtime(
      const std::function<void(ProfileRuntime&)>& f) const;
  [[nodiscard]] const RunShared& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<RuntimeCell> cell_;
  std::uint64_t generation_;
  RunShared shared_;
};

// Starts the node of a profile folder; returns its handle at once.
using NodeStarter = std::function<std::shared_ptr<p2p::P2pRuntime>(
    const std::filesystem::path& location, NodeBinding binding)>;

// The starter of the node core (p2p::start_node_runtime): each node reads whether the profile is
// unlocked and whether a call is current through its binding (as a locked profile once the
// binding is no longer current) and raises its UI events into `ui_events`. `steps` replaces the
// node's handlers in tests. Local discovery (mDNS) runs when `local_discovery` is given: the
// program gives it; tests do not, so they stay off the host's network. `helper_ca_file`: the
// CA bundle that signed HTTPS requests to helper nodes trust; none: the system's. `stores`: the
// store connections each node borrows (the program's, shared with its commands); none: each
// node has its own.
[[nodiscard]] NodeStarter p2p_node_starter(
    p2p::UiEventSink ui_events, p2p::NodeSteps steps = p2p::NodeSteps::defaults(),
    std::optional<libp2p::MdnsConfig> local_discovery = std::nullopt,
    std::optional<std::filesystem::path> helper_ca_file = std::nullopt,
    std::shared_ptr<storage::StorePool> stores = nullptr);

// True when both paths name the same folder component by component ("." steps, repeated and
// trailing separators do not matter).
[[nodiscard]] bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);

class AppState {
 public:
  struct Options {
    NodeStarter start_node;
    std::function<void()> remove_outbox_worker;  // may be empty
    std::chrono::milliseconds stop_limit = std::chrono::seconds(5);
    // The clock of the call manager's time stamps and the ring deadline; null: the system's.
    const core::Clock* clock = nullptr;
  };

  // Starts the node of `location` at once.
  AppState(std::filesystem::path base_data_dir, std::filesystem::path location, Options options);

  [[nodiscard]] const std::filesystem::path& base_data_dir() const noexcept { return base_; }

  // Stop the process with "active profile lock poisoned" when that lock is poisoned.
  [[nodiscard]] std::shared_ptr<p2p::P2pRuntime> p2p_runtime() const;
  [[nodiscard]] std::filesystem::path active_profile_location() const;
  // The same folder as text (no copy of the path's list of components).
  [[nodiscard]] std::string active_profile_folder() const;

  [[nodiscard]] std::optional<UnlockedSession> session() const;
  // The session's display name, and whether one is unlocked, as session() tells them (a session
  // whose signing key is not a whole seed counts as none), without copying its keys.
  [[nodiscard]] std::optional<std::string> session_display_name() const;
  [[nodiscard]] bool unlocked() const;
  void set_session(UnlockedSession session);
  void lock();
  void set_pending_pairing(PendingPairing pairing);
  void cancel_device_pairing();
  [[nodiscard]] std::optional<PendingPairing> pending_pairing() const;

  // ---- the current call: each wrapper runs one call-manager step under the call cell's lock.
  // A poisoned runtime or call lock fails them with internal "runtime lock poisoned".
  [[nodiscard]] std::optional<ActiveCall> current_call() const;
  // Places `call` as it is; fails with already_in_call when a call is current.
  [[nodiscard]] core::Result<void> begin_call(ActiveCall call);
  // A new outbound "calling" call pinned to `device_peer_id`, started now.
  [[nodiscard]] core::Result<ActiveCall> begin_outbound_call(std::string call_id,
                                                             std::string chat_id,
                                                             std::string peer_public_key,
                                                             std::string device_peer_id);
  // The inbound "ringing" call `call_id` becomes "connected", answered now.
  [[nodiscard]] core::Result<ActiveCall> answer_call(std::string_view call_id);
  [[nodiscard]] core::Result<p2p::FinishedCall> hangup_call(std::string_view call_id);
  [[nodiscard]] core::Result<p2p::FinishedCall> reject_call(std::string_view call_id);
  [[nodiscard]] core::Result<p2p::FinishedCall> end_call(std::string_view call_id,
                                                         p2p::CallEndReason reason);
  // Re-pins the outbound "calling" call to another device of the peer's account.
  [[nodiscard]] core::Result<ActiveCall> record_call_offer(std::string_view call_id,
                                                           std::string device_peer_id);
  // Ends a "calling" or "ringing" call that started 90 s or more before `now`.
  [[nodiscard]] std::optional<p2p::FinishedCall> expire_stale_call(
      std::chrono::system_clock::time_point now);
  // Finishes the current call with "lock_local" (used before locking); none when there is none.
  [[nodiscard]] std::optional<p2p::FinishedCall> end_call_for_lock();
  [[nodiscard]] const core::Clock& clock() const noexcept { return *clock_; }

  [[nodiscard]] core::Result<void> restart_p2p_runtime();
  [[nodiscard]] core::Result<void> switch_active_profile(const std::filesystem::path& location);

  // The runtime cell as a node of the current generation sees it (for the node starter).
  [[nodiscard]] NodeBinding current_binding() const;
  // The key gate and the notification quiet-until time this state lends to its nodes.
  [[nodiscard]] const RunShared& shared() const noexcept { return shared_; }

 private:
  struct ActiveProfile {
    std::filesystem::path location;
    std::shared_ptr<p2p::P2pRuntime> p2p;
  };

  // One call-manager step on the current cell; internal "runtime lock poisoned" on either lock.
  template <class T, class F>
  [[nodiscard]] core::Result<T> with_call(F f) const;
  // AlreadyInCall while a call is current.
  [[nodiscard]] core::Result<void> refuse_during_call() const;

  std::filesystem::path base_;
  Options options_;
  const core::Clock* clock_;
  std::shared_ptr<RuntimeCell> runtime_;
  RunShared shared_{std::make_shared<storage::KeyGate>(),
                    std::make_shared<p2p::NotificationQuiet>()};
  mutable core::SharedGuarded<ActiveProfile> active_{"active profile lock poisoned"};
};

}  // namespace halvo::app
