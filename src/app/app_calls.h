// The call port of the running program: the call wrappers of the application state, the active
// profile's node for the call signals, and the program's call-media log in its data folder.
#pragma once

#include <memory>

#include "api/call_port.h"
#include "app/app_state.h"
#include "shell/gtk/calls/call_media_log.h"

namespace halvo::app {

// Holds no call of its own: the current call lives in the application state, so another port over
// the same state sees the same call. The node is not kept either, which lets a restarted node be
// used by the next signal.
class AppCalls final : public api::CallPort {
 public:
  // `state` must outlive this port.
  explicit AppCalls(AppState& state);

  [[nodiscard]] std::optional<p2p::ActiveCall> current_call() const override;
  [[nodiscard]] core::Result<p2p::ActiveCall> begin_outbound_call(
      std::string call_id, std::string chat_id, std::string peer_public_key,
      std::string device_peer_id) override;
  [[nodiscard]] core::Result<p2p::ActiveCall> answer_call(std::string_view call_id) override;
  [[nodiscard]] core::Result<p2p::FinishedCall> hangup_call(std::string_view call_id) override;
  [[nodiscard]] core::Result<p2p::FinishedCall> reject_call(std::string_view call_id) override;
  [[nodiscard]] core::Result<p2p::FinishedCall> end_call(std::string_view call_id,
                                                         p2p::CallEndReason reason) override;
  [[nodiscard]] core::Result<p2p::ActiveCall> record_call_offer(
      std::string_view call_id, std::string device_peer_id) override;
  // Takes no time from the caller; the state's wall clock decides what is stale.
  [[nodiscard]] std::optional<p2p::FinishedCall> expire_stale_call() override;
  [[nodiscard]] const core::Clock& clock() const override { return state_.clock(); }

  // Blocks the calling thread for up to `wait`. With no answer by then, the signals of the whole
  // call are cancelled, not just this one.
  [[nodiscard]] core::Result<records::CallSignalAck> send_call_signal(
      address::PeerId peer, std::vector<address::Multiaddr> routes, records::CallSignal signal,
      std::chrono::milliseconds wait) override;
  // The form that does not wait: the caller learns nothing about delivery.
  void submit_call_signal(address::PeerId peer, std::vector<address::Multiaddr> routes,
                          records::CallSignal signal) override;
  // An empty optional means that no answer came, which is not an error.
  [[nodiscard]] core::Result<std::optional<std::vector<p2p::IceServerEntry>>> call_ice_servers(
      address::PeerId peer) override;
  void report_call_media_ice_outcome(address::PeerId peer, core::Uuid call_id,
                                     bool connected) override;
  void append_call_media_diagnostic(std::string_view level, std::string_view message) override;

 private:
  // A plain reference that keeps nothing alive.
  AppState& state_;
  shell::CallMediaLog media_log_;
};

}  // namespace halvo::app
