// What the call commands may touch of the running program: the profile's current call (one
// call-manager step per member, under the application's call lock) and the node that carries
// the call's signals.
//
// Thread-safe; no member holds a lock while it waits for the node. The node members behave as
// a stopped node when none runs: posts are dropped, waits fail with PeerNotReachable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "p2p/base/call_manager.h"
#include "p2p/base/ice_servers.h"
#include "records/call_signal.h"
#include "records/call_signal_ack.h"

namespace halvo::api {

// How long a command waits for the node's verdict on an offer or an answer.
inline constexpr std::chrono::seconds kCallSignalReplyWait{15};
// How long get_call_ice_servers waits for the node's list.
inline constexpr std::chrono::seconds kCallIceServersWait{11};

class CallPort {
 public:
  virtual ~CallPort() = default;

  // ---- the current call (internal "runtime lock poisoned" on a poisoned lock) ----
  [[nodiscard]] virtual std::optional<p2p::ActiveCall> current_call() const = 0;
  [[nodiscard]] virtual core::Result<p2p::ActiveCall> begin_outbound_call(
      std::string call_id, std::string chat_id, std::string peer_public_key,
      std::string device_peer_id) = 0;
  [[nodiscard]] virtual core::Result<p2p::ActiveCall> answer_call(std::string_view call_id) = 0;
  [[nodiscard]] virtual core::Result<p2p::FinishedCall> hangup_call(std::string_view call_id) = 0;
  [[nodiscard]] virtual core::Result<p2p::FinishedCall> reject_call(std::string_view call_id) = 0;
  [[nodiscard]] virtual core::Result<p2p::FinishedCall> end_call(std::string_view call_id,
                                                                 p2p::CallEndReason reason) = 0;
  [[nodiscard]] virtual core::Result<p2p::ActiveCall> record_call_offer(
      std::string_view call_id, std::string device_peer_id) = 0;
  // Ends a call left "calling" or "ringing" for 90 s or more.
  [[nodiscard]] virtual std::optional<p2p::FinishedCall> expire_stale_call() = 0;
  // The clock of the call's time stamps.
  [[nodiscard]] virtual const core::Clock& clock() const = 0;

  // ---- the node ----
  // Hands the signal to the node and waits up to `wait` for the peer's acknowledgement. When the
  // wait runs out the node is told to withdraw the call's signals; the answer is then
  // PeerNotReachable.
  [[nodiscard]] virtual core::Result<records::CallSignalAck> send_call_signal(
      address::PeerId peer, std::vector<address::Multiaddr> routes, records::CallSignal signal,
      std::chrono::milliseconds wait) = 0;
  // Hands the signal to the node without waiting.
  virtual void submit_call_signal(address::PeerId peer, std::vector<address::Multiaddr> routes,
                                  records::CallSignal signal) = 0;

  // The ICE servers for the call media with `peer`, from the node: its list or its error
  // (ProfileLocked without an unlocked profile); none when it gave no answer within 11 s or
  // dropped the question. PeerNotReachable when no node runs.
  [[nodiscard]] virtual core::Result<std::optional<std::vector<p2p::IceServerEntry>>>
  call_ice_servers(address::PeerId /*peer*/) {
    return core::fail(core::AppErrorKind::PeerNotReachable);
  }
  // Tells the node whether the call's media connection came up, without waiting; dropped when
  // no node runs.
  virtual void report_call_media_ice_outcome(address::PeerId /*peer*/, core::Uuid /*call_id*/,
                                             bool /*connected*/) {}

  // Appends one line of the page's call-media diagnostics to the program's bounded
  // "call-media.log" (control characters escaped); failures are ignored.
  virtual void append_call_media_diagnostic(std::string_view level, std::string_view message) = 0;
};

}  // namespace halvo::api
