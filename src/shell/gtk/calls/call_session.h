// One peer connection of the page: a GStreamer pipeline around one webrtcbin. Internal to the
// call engine; every member runs on the engine's thread.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/calls/call_engine.h"
#include "shell/gtk/calls/candidate_hold.h"
#include "shell/gtk/calls/ice_config.h"

namespace halvo::shell {

class CallSession;

// What a session needs from its engine. Implemented by the engine's core; reached from GStreamer
// threads through a weak pointer, so a late callback after the engine went does nothing.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Runs `task` on the engine thread with the session of that handle, or with null when the
  // session has gone. Thread-safe.
  virtual void post_to_session(const std::string& handle,
                               std::function<void(CallSession*)> task) = 0;
  // The same after `delay_ms`; engine thread only.
  virtual void post_to_session_later(const std::string& handle, unsigned delay_ms,
                                     std::function<void(CallSession*)> task) = 0;
  // Engine thread only.
  virtual void emit(std::string json) = 0;
  virtual void diagnostic(std::string_view level, std::string message) = 0;
};

class CallSession {
 public:
  using Reply = CallEngine::Reply;

  CallSession(std::string handle, const CallEngineOptions& options,
              std::weak_ptr<SessionHost> host);
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  [[nodiscard]] core::Result<void> start(const NativeIceConfig& ice);
  // The page added its microphone track; the source is built when the first description is made.
  void add_track() { wants_audio_ = true; }
  void set_muted(bool muted);
  void create_offer(Reply reply);
  void create_answer(Reply reply);
  void set_description(bool local, std::string type, std::string sdp, Reply reply);
  void add_candidate(RemoteCandidate candidate, Reply reply);
  void get_stats(Reply reply);

  [[nodiscard]] const std::string& handle() const { return handle_; }

  // Called back on the engine thread.
  void on_local_candidate(unsigned mline, std::string candidate);
  void on_state(std::string_view kind, std::string state);
  void on_remote_audio(const std::string& problem);
  void on_first_audio();
  void on_send_caps();

 private:
  void emit(std::string_view kind, std::string fields_json);
  [[nodiscard]] core::Result<void> link_send_chain(int payload_type);
  void create_description(bool offer, Reply reply);
  void add_to_webrtc(const RemoteCandidate& candidate, Reply reply);
  void resolve_then_add(RemoteCandidate candidate, std::string host_name, Reply reply);

  std::string handle_;
  CallEngineOptions options_;
  std::weak_ptr<SessionHost> host_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* volume_ = nullptr;
  GstElement* playback_head_ = nullptr;  // the first element of the playback tail, when prebuilt
  bool wants_audio_ = false;
  bool send_linked_ = false;
  bool send_caps_ = false;                                   // the send caps reached webrtcbin
  std::vector<std::pair<bool, Reply>> waiting_description_;  // (offer?, reply) made once they do
  bool muted_ = false;
  std::string remote_sdp_;
  CandidateHold hold_;
  struct Callback;
  // Links received audio behind `pad`; runs on the streaming thread. Empty, or what went wrong.
  static std::string link_received_audio(Callback& c, GstPad* pad);
  std::unique_ptr<Callback> callback_;  // user data of the webrtcbin signal handlers
};

}  // namespace halvo::shell
