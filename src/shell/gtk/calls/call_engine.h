// The native call engine of the GTK window: the page's peer connections, each one GStreamer
// pipeline around webrtcbin (ICE by libnice, DTLS-SRTP, Opus), fed by the desktop's audio source
// and played on its sink, or by a WAV file and into a raw file in tests.
//
// The page reaches the engine only through handle(): one operation name and its JSON arguments,
// answered once through the reply. Peer connections are named by handles that the engine issues
// (128 random bits), so a page script reaches only pipelines it opened. Events of a peer
// connection (candidates, states, the remote track) go to the event sink as JSON.
//
// Threads: the engine runs its own GLib main context on its own thread; handle() only queues the
// operation, so the UI thread never waits on a pipeline. Replies and events are called on the
// engine's thread (or on a GStreamer thread for nothing: everything is brought back to the engine
// thread first). Destroying the engine closes every pipeline, and with them the microphone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::shell {

class CallMediaLog;

struct CallEngineOptions {
  // A WAV file played as the microphone instead of the desktop's source (tests).
  std::optional<std::filesystem::path> audio_in;
  // Received audio written as raw 16-bit little-endian 48 kHz mono instead of played (tests).
  std::optional<std::filesystem::path> audio_out;
  // Where the engine's own diagnostics go besides the program log; may be null.
  CallMediaLog* media_log = nullptr;
};

// Reads HALVO_CALL_AUDIO_IN and HALVO_CALL_AUDIO_OUT.
[[nodiscard]] CallEngineOptions call_engine_options_from_env();

class CallEngine {
 public:
  using Reply = std::function<void(bool ok, std::string json)>;
  using EventSink = std::function<void(std::string json)>;

  // Fails when GStreamer or one of the elements a call needs is missing.
  [[nodiscard]] static core::Result<std::unique_ptr<CallEngine>> create(CallEngineOptions options,
                                                                        EventSink events);
  ~CallEngine();
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  // Thread-safe; the reply comes later on the engine's thread.
  void handle(std::string op, std::string args_json, Reply reply);
  // Closes every peer connection (the page went away or reloaded). Thread-safe.
  void close_all();

  struct Core;

 private:
  explicit CallEngine(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace halvo::shell
